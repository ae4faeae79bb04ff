#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace velkora {

using json = nlohmann::json;                  // objects with sorted keys
using ordered_json = nlohmann::ordered_json;  // records with a declared key order

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown.
inline std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
inline std::string to_json_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace velkora
