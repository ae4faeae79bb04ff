/*
 * Takes names and extensions out of paths by looking at bytes alone. The views returned point into
 * the caller's text, so they must not outlive it.
 */
#include "common/path_names.h"

#include "common/utf8.h"

namespace velkora {

std::optional<std::string_view> path_file_name(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/')
      path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A "." only ever stands for the folder before it ("./" alone is the current folder,
    // which has no name of its own).
    if (last == "." && slash != std::string_view::npos) {
      // Each pass shortens the path, so the loop ends: "a/b/." becomes "a/b" and then gives "b",
      // while "/." becomes empty and gives none.
      path = path.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..")
      return std::nullopt;
    return last;
  }
}

std::optional<std::string_view> name_extension(std::string_view name) {
  if (name == "..")
    return std::nullopt;
  const size_t dot = name.rfind('.');
  // The last dot decides: "a.tar.gz" gives "gz", and ".a.b" still gives "b".
  if (dot == std::string_view::npos || dot == 0)
    return std::nullopt;
  return name.substr(dot + 1);
}

char ascii_lower(char c) {
  // Bytes of multi-byte UTF-8 characters lie outside A-Z and pass through unchanged.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Folding keeps lengths, so unequal sizes cannot match, and the loop can index b by a's size.
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  }
  return true;
}

bool has_extension_in(std::string_view name, std::initializer_list<std::string_view> accepted) {
  const auto extension = name_extension(name);
  if (!extension || !utf8_valid(*extension))
    return false;
  for (const std::string_view candidate : accepted) {
    if (equals_ignoring_ascii_case(*extension, candidate))
      return true;
  }
  return false;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out += base;
  // Only the base is checked: "a" with "/b" gives "a//b".
  if (!base.empty() && base.back() != '/')
    out += '/';
  out += name;
  return out;
}

}  // namespace velkora
