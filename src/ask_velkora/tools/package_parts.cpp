#include "ask_velkora/tools/package_parts.h"

#include <vector>

#include "ask_velkora/tools/sheet_xml.h"
#include "ask_velkora/tools/workbook.h"
#include "ask_velkora/tools/xml_pieces.h"
#include "common/text_codec.h"

namespace velkora::ask_velkora {
namespace {

// A relationship target as a part name: absolute targets from the package root, relative
// ones from the source's folder, "." and ".." segments resolved.
std::string resolve_target(std::string_view folder, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(folder) + std::string(target);
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment == "..") {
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

std::string folder_of(std::string_view part) {
  const size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string relationships_part(std::string_view source) {
  const size_t slash = source.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? source : source.substr(slash + 1);
  return folder_of(source) + "_rels/" + std::string(name) + ".rels";
}

pugi::xml_document parse_whole(const ZipPackage& package, const ZipMember& member) {
  std::string bytes = package.read(member);
  pugi::xml_document document;
  const auto result =
      document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!result)
    throw WorkbookError(member.name + ": " + result.description());
  return document;
}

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
    out.emplace(r.attribute("Id").value(),
                Relationship{r.attribute("Type").value(),
                             resolve_target(folder, r.attribute("Target").value())});
  }
  return out;
}

bool has_type(const Relationship& r, std::string_view last_segment) {
  const size_t slash = r.type.rfind('/');
  return std::string_view(r.type).substr(slash == std::string::npos ? 0 : slash + 1) ==
         last_segment;
}

std::string find_workbook_part(const ZipPackage& package, std::string_view fallback) {
  const auto rels = package.find("_rels/.rels");
  if (!rels)
    return std::string(fallback);
  check_whole_part(*rels);
  for (const auto& [id, r] : read_relationships(package, *rels, "")) {
    if (has_type(r, "officeDocument"))
      return r.target;
  }
  return std::string(fallback);
}

void check_whole_part(const ZipMember& member) {
  if (member.size > kMaxWholePartBytes)
    throw WorkbookError(member.name + " is too large");
}

}  // namespace velkora::ask_velkora
