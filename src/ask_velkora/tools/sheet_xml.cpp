/*
 * Lookups over parsed pugixml elements, shared by the readers, that work whatever namespace prefix
 * a document uses. Each goes one level deep, and a miss gives an empty pugixml handle.
 */
#include "ask_velkora/tools/sheet_xml.h"

#include "ask_velkora/tools/xml_pieces.h"

namespace velkora::ask_velkora {

pugi::xml_node child_named(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == local)
      return child;
  }
  return {};
}

pugi::xml_attribute attribute_named(pugi::xml_node node, std::string_view local, bool prefixed) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    // Telling prefixed from plain names keeps `r:id` apart from an `id` on the same element.
    const bool has_prefix = name.find(':') != std::string_view::npos;
    if (has_prefix == prefixed && local_name(name) == local)
      return a;
  }
  return {};
}

std::string node_text(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    // A comment or CDATA section splits text into several nodes, so one child's value may be
    // incomplete.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      text += child.value();
  }
  return text;
}

}  // namespace velkora::ask_velkora
