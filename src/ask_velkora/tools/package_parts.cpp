/*
 * Finds the parts of a zipped XML workbook by following relationships: from the package to the
 * workbook part, and from there to the sheets and the shared strings. Relationship targets are
 * turned into full part names before they are looked up in the zip. WorkbookPackage does this once
 * in its constructor; sheet() and check_sizes() then work from the members it found. Parts parsed
 * whole have their size checked first, while sheets and shared strings are held to the limits in
 * check_sizes().
 */
#include "ask_velkora/tools/package_parts.h"

#include <algorithm>
#include <vector>

#include "ask_velkora/tools/sheet_xml.h"
#include "ask_velkora/tools/workbook.h"
#include "ask_velkora/tools/xml_pieces.h"
#include "common/text_codec.h"

namespace velkora::ask_velkora {
namespace {

// A relationship target as a part name: absolute targets from the package root, relative
// ones from the source's folder, "." and ".." segments resolved, '\' read as '/' (as some
// writers put it).
std::string resolve_target(std::string_view folder, std::string_view written) {
  std::string target(written);
  std::replace(target.begin(), target.end(), '\\', '/');
  // With folder "xl/worksheets/" the target "../sharedStrings.xml" joins to
  // "xl/worksheets/../sharedStrings.xml" and ends up as "xl/sharedStrings.xml". The segments are
  // views into this string, so it has to stay unchanged until they are put together again.
  std::string joined = target.starts_with('/') ? target.substr(1) : std::string(folder) + target;
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment == "..") {
      // A ".." at the root is dropped, so a result never climbs out of the package.
      if (!segments.empty())
        segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
  }
  std::string out;
  for (const auto segment : segments) {
    if (!out.empty())
      out += '/';
    out += segment;
  }
  return out;
}

}  // namespace

// Keeps the trailing slash, so a name can be appended directly: "xl/workbook.xml" gives "xl/", and
// a part at the root gives an empty string.
std::string folder_of(std::string_view part) {
  const size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// For "xl/workbook.xml" this is "xl/_rels/workbook.xml.rels".
std::string relationships_part(std::string_view source) {
  const size_t slash = source.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? source : source.substr(slash + 1);
  return folder_of(source) + "_rels/" + std::string(name) + ".rels";
}

// Does not limit the size itself, so check_whole_part() belongs before it. The document keeps its
// own copy of the text, which lets `bytes` go at the end; text nodes of white space alone are
// kept.
pugi::xml_document parse_whole(const ZipPackage& package, const ZipMember& member) {
  std::string bytes = package.read(member);
  pugi::xml_document document;
  const auto result =
      document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!result)
    throw WorkbookError(member.name + ": " + result.description());
  return document;
}

// Maps relationship ids to types and resolved targets. `source` is the part that the relationships
// belong to, not the .rels part, because relative targets start from its folder. External targets
// are left out, as they name nothing in the package.
std::map<std::string, Relationship> read_relationships(const ZipPackage& package,
                                                       const ZipMember& member,
                                                       std::string_view source) {
  std::map<std::string, Relationship> out;
  const pugi::xml_document document = parse_whole(package, member);
  const std::string folder = folder_of(source);
  for (pugi::xml_node r : document.document_element().children()) {
    if (local_name(r.name()) != "Relationship" ||
        ascii_iequals(r.attribute("TargetMode").value(), "External")) {
      continue;
    }
    // Of two relationships with the same id the first stays, since emplace does not overwrite.
    out.emplace(r.attribute("Id").value(),
                Relationship{r.attribute("Type").value(),
                             resolve_target(folder, r.attribute("Target").value())});
  }
  return out;
}

// Compares only what follows the last slash of the type, so the same kind matches under different
// namespace prefixes. A type without a slash is compared whole.
bool has_type(const Relationship& r, std::string_view last_segment) {
  const size_t slash = r.type.rfind('/');
  return std::string_view(r.type).substr(slash == std::string::npos ? 0 : slash + 1) ==
         last_segment;
}

void check_whole_part(const ZipMember& member) {
  if (member.size > kMaxWholePartBytes)
    throw WorkbookError(member.name + " is too large");
}

namespace {

// The workbook part that the package relationships name, or `fallback`.
std::string find_workbook_part(const ZipPackage& package, std::string_view fallback) {
  const auto rels = package.find("_rels/.rels");
  if (!rels)
    return std::string(fallback);
  check_whole_part(*rels);
  // The map is ordered by id, so among several matches the lowest id in string order wins, not the
  // first in the document.
  for (const auto& [id, r] : read_relationships(package, *rels, "")) {
    if (has_type(r, "officeDocument"))
      return r.target;
  }
  return std::string(fallback);
}

}  // namespace

WorkbookPackage::WorkbookPackage(UniqueFd file, std::string_view fallback) : zip_(std::move(file)) {
  const std::string workbook_part = find_workbook_part(zip_, fallback);
  workbook_ = zip_.find(workbook_part);
  if (!workbook_)
    throw WorkbookError("the package holds no workbook (" + workbook_part + ")");
  const std::string rels_name = relationships_part(workbook_part);
  relationships_part_ = zip_.find(rels_name);
  if (!relationships_part_)
    throw WorkbookError(rels_name + " is missing");
  // Both sizes are tested before read_relationships() expands and parses the relationships part.
  check_whole_part(*workbook_);
  check_whole_part(*relationships_part_);
  relationships_ = read_relationships(zip_, *relationships_part_, workbook_part);
  // A workbook without this relationship is accepted and shared_strings_ stays empty; one that
  // names a part the package lacks is refused.
  for (const auto& [id, r] : relationships_) {
    if (has_type(r, "sharedStrings")) {
      shared_strings_ = zip_.find(r.target);
      if (!shared_strings_)
        throw WorkbookError(r.target + " is missing");
      break;
    }
  }
}

// A sheet whose part cannot be found does not throw: the reason goes into `missing` and `part`
// stays empty, so one broken sheet does not stop the others from being resolved.
SheetPart WorkbookPackage::sheet(std::string name, const std::string& id) const {
  SheetPart out{std::move(name), std::nullopt, {}};
  const auto r = relationships_.find(id);
  if (r == relationships_.end())
    out.missing = "the workbook names no part for it (relationship \"" + id + "\")";
  else if (!(out.part = zip_.find(r->second.target)))
    out.missing = r->second.target + " is missing";
  return out;
}

void WorkbookPackage::check_sizes(const std::vector<SheetPart>& sheets) const {
  // Keyed by member index, so a part that several sheets refer to counts once. The pointers lead
  // into `sheets` and shared_strings_, which is why the loop takes its entries by reference.
  std::map<uint64_t, const ZipMember*> streamed;
  for (const auto& entry : sheets) {
    if (entry.part)
      streamed[entry.part->index] = &*entry.part;
  }
  if (shared_strings_)
    streamed[shared_strings_->index] = &*shared_strings_;
  // The workbook and its relationships count towards the total too, although their own limits were
  // already tested in the constructor.
  uint64_t total = workbook_->size + relationships_part_->size;
  for (const auto& [index, member] : streamed) {
    if (member->size > kMaxStreamedPartBytes) {
      throw WorkbookError(member->name + " expands to more than " +
                          std::string(kMaxStreamedPartText));
    }
    total += member->size;
  }
  if (total > kMaxWorkbookBytes)
    throw WorkbookError("the workbook expands to more than " + std::string(kMaxWorkbookText));
}

}  // namespace velkora::ask_velkora
