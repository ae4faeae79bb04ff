#pragma once

// The parts of an Office Open XML package (.xlsx, .xlsm, .xlsb) and how they find each other:
// relationship parts that name targets by id and type.

#include <map>
#include <string>
#include <string_view>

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

// The workbook part that the package relationships name, or `fallback`.
std::string find_workbook_part(const ZipPackage& package, std::string_view fallback);

// Throws WorkbookError when the part is too large to be read whole.
void check_whole_part(const ZipMember& member);

}  // namespace velkora::ask_velkora
