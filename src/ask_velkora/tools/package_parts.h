#pragma once

// The parts of an Office Open XML package (.xlsx, .xlsm, .xlsb) and how they find each other:
// relationship parts that name targets by id and type.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "ask_velkora/tools/zip_package.h"

namespace velkora::ask_velkora {

struct Relationship {
  std::string type;
  std::string target;  // the part name, resolved against the source part's folder
};

// The folder of a part name, with its trailing slash ("xl/" for "xl/workbook.xml").
std::string folder_of(std::string_view part);

// The relationships part of `source` ("xl/_rels/workbook.xml.rels" for "xl/workbook.xml").
std::string relationships_part(std::string_view source);

// A part read whole and parsed (throws WorkbookError).
pugi::xml_document parse_whole(const ZipPackage& package, const ZipMember& member);

// Internal relationships of `source` by id, read from `member`; external ones (links to
// other files) are left out.
std::map<std::string, Relationship> read_relationships(const ZipPackage& package,
                                                       const ZipMember& member,
                                                       std::string_view source);

// Whether the relationship's type ends in `last_segment` ("worksheet", "sharedStrings").
bool has_type(const Relationship& r, std::string_view last_segment);

// Throws WorkbookError when the part is too large to be read whole.
void check_whole_part(const ZipMember& member);

// A sheet as the workbook lists it, with its part when the package holds one.
struct SheetPart {
  std::string name;
  std::optional<ZipMember> part;
  std::string missing;  // why there is no part
};

// A workbook package: its workbook part (the one the package relationships name, or
// `fallback`), that part's relationships, and the shared strings they name. All failures
// throw WorkbookError.
class WorkbookPackage {
 public:
  WorkbookPackage(UniqueFd file, std::string_view fallback);

  const ZipPackage& zip() const { return zip_; }
  const ZipMember& workbook() const { return *workbook_; }
  const std::optional<ZipMember>& shared_strings() const { return shared_strings_; }

  // The sheet `name` whose part the workbook's relationship `id` names.
  SheetPart sheet(std::string name, const std::string& id) const;

  // What reading may cost, before any of it is read: every part to be streamed (two sheets
  // may share one) and all of them together with the workbook must stay under the caps.
  void check_sizes(const std::vector<SheetPart>& sheets) const;

 private:
  ZipPackage zip_;
  std::optional<ZipMember> workbook_;
  std::optional<ZipMember> relationships_part_;
  std::map<std::string, Relationship> relationships_;
  std::optional<ZipMember> shared_strings_;
};

}  // namespace velkora::ask_velkora
