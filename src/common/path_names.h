#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// Names inside paths, read from the path's bytes (no file system access).

// The last component of `path`: trailing "/" and "." components are ignored ("a/b/" and
// "a/b/." give "b"); none for a path that ends in "..", for "/" and for the empty path.
std::optional<std::string_view> path_file_name(std::string_view path);

// The text after the last dot of a file name; none when the name has no dot, or its only dot
// is its first byte (".mp4" has none, "a." has the empty extension).
std::optional<std::string_view> name_extension(std::string_view name);

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// True when the name's extension is valid UTF-8 and, ASCII lower-cased, one of `accepted`
// (given in lower case).
bool has_extension_in(std::string_view name, std::initializer_list<std::string_view> accepted);

// `base` joined with `name`: no separator is added after an empty base or one that already
// ends in "/".
std::string join_path(std::string_view base, std::string_view name);

}  // namespace velkora
