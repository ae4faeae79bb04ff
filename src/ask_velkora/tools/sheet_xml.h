#pragma once

// What the two readers share: the caps on what a package may expand to, and small helpers
// over parsed elements that compare names without their namespace prefixes.

#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace velkora::ask_velkora {

// A single part read whole (workbook, relationships) may expand to this much ...
inline constexpr uint64_t kMaxWholePartBytes = 16ull << 20;
// ... a streamed part (a sheet, the shared strings, an OpenDocument body) to this much, and
// all parts of one workbook together to this much.
inline constexpr uint64_t kMaxStreamedPartBytes = 256ull << 20;
inline constexpr uint64_t kMaxWorkbookBytes = 512ull << 20;
inline constexpr std::string_view kMaxStreamedPartText = "256 MiB";
inline constexpr std::string_view kMaxWorkbookText = "512 MiB";

// The first child element whose name without prefix is `local`.
pugi::xml_node child_named(pugi::xml_node parent, std::string_view local);
// The value of the first attribute whose name without prefix is `local` and which has a
// prefix (`prefixed`) or has none.
pugi::xml_attribute attribute_named(pugi::xml_node node, std::string_view local,
                                    bool prefixed = false);
// The text and CDATA children of `node`, joined.
std::string node_text(pugi::xml_node node);

}  // namespace velkora::ask_velkora
