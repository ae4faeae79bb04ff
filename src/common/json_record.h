#pragma once

// Strict reading of request records and command arguments from JSON:
// keys are matched exactly, unknown keys are ignored, a declared key given twice fails the
// read, integers refuse fractions, exponents and values out of range, floats accept integers,
// and a record may also be written as an array of its field values in declaration order.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json_text.h"

namespace velkora {

class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A parsed JSON text together with the keys that appeared more than once in each object
// (by JSON pointer of the object).
struct JsonDocument {
  json value;
  std::map<std::string, std::set<std::string>> duplicate_keys;
};

// Parses a JSON text; throws JsonReadError with a readable description.
JsonDocument parse_json_document(std::string_view text);

// Parses a JSON text into a value whose objects keep their keys in the order written (a key
// written twice keeps its last value); throws JsonReadError like parse_json_document.
ordered_json parse_ordered_json(std::string_view text);

// The description of an unexpected value, e.g. `string "x"`, `integer `-1``, `null`.
std::string describe_json_value(const json& value);

class JsonReadContext {
 public:
  explicit JsonReadContext(const JsonDocument* doc = nullptr, std::string pointer = "")
      : doc_(doc), pointer_(std::move(pointer)) {}
  JsonReadContext child(std::string_view key) const;
  JsonReadContext child(size_t index) const;
  bool is_duplicate(const std::string& key) const;

 private:
  const JsonDocument* doc_;
  std::string pointer_;
};

[[noreturn]] void throw_invalid_type(const json& value, std::string_view expected);
[[noreturn]] void throw_invalid_value(const json& value, std::string_view expected);

enum class Presence { Required, Defaulted };

template <class Record, class Member>
struct FieldDef {
  const char* key;
  Member Record::*member;
  Presence presence;
};

// A member that must be present (std::optional members may be absent or null).
template <class Record, class Member>
constexpr FieldDef<Record, Member> field(const char* key, Member Record::*member) {
  return {key, member, Presence::Required};
}
// A member that keeps its default when absent; null is a type error.
template <class Record, class Member>
constexpr FieldDef<Record, Member> defaulted(const char* key, Member Record::*member) {
  return {key, member, Presence::Defaulted};
}

// Records declare:
//   static constexpr const char* kRecordName = "Name";
//   static constexpr auto fields() { return std::tuple{field("a", &T::a), ...}; }
template <class T>
concept JsonRecord = requires {
  { T::kRecordName } -> std::convertible_to<const char*>;
  T::fields();
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct JsonReader;

template <class T>
T read_json_value(const json& value, const JsonReadContext& ctx) {
  return JsonReader<T>::read(value, ctx);
}

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct JsonReader<T> {
  static std::string type_name() {
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  }
  static T read(const json& v, const JsonReadContext&) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        throw_invalid_value(v, type_name());
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const auto i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0)
          throw_invalid_value(v, type_name());
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          throw_invalid_value(v, type_name());
        }
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          throw_invalid_value(v, type_name());
        }
      }
      return static_cast<T>(i);
    }
    throw_invalid_type(v, type_name());
  }
};

template <>
struct JsonReader<double> {
  static double read(const json& v, const JsonReadContext&) {
    if (!v.is_number())
      throw_invalid_type(v, "f64");
    return v.get<double>();
  }
};

template <>
struct JsonReader<float> {
  static float read(const json& v, const JsonReadContext&) {
    if (!v.is_number())
      throw_invalid_type(v, "f32");
    return static_cast<float>(v.get<double>());
  }
};

template <>
struct JsonReader<bool> {
  static bool read(const json& v, const JsonReadContext&) {
    if (!v.is_boolean())
      throw_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct JsonReader<std::string> {
  static std::string read(const json& v, const JsonReadContext&) {
    if (!v.is_string())
      throw_invalid_type(v, "a string");
    return v.get<std::string>();
  }
};

template <>
struct JsonReader<json> {
  static json read(const json& v, const JsonReadContext&) { return v; }
};

template <class T>
struct JsonReader<std::optional<T>> {
  static std::optional<T> read(const json& v, const JsonReadContext& ctx) {
    if (v.is_null())
      return std::nullopt;
    return read_json_value<T>(v, ctx);
  }
};

template <class T>
struct JsonReader<std::vector<T>> {
  static std::vector<T> read(const json& v, const JsonReadContext& ctx) {
    if (!v.is_array())
      throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i)
      out.push_back(read_json_value<T>(v[i], ctx.child(i)));
    return out;
  }
};

// An object read as a map from key to value; a key written twice keeps its last value.
template <class T>
struct JsonReader<std::map<std::string, T>> {
  static std::map<std::string, T> read(const json& v, const JsonReadContext& ctx) {
    if (!v.is_object())
      throw_invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [key, value] : v.items())
      out.emplace(key, read_json_value<T>(value, ctx.child(key)));
    return out;
  }
};

template <JsonRecord T>
struct JsonReader<T> {
  static constexpr size_t kFieldCount = std::tuple_size_v<decltype(T::fields())>;

  static std::string struct_expectation() {
    return std::string("struct ") + T::kRecordName + " with " + std::to_string(kFieldCount) +
           (kFieldCount == 1 ? " element" : " elements");
  }

  static T read(const json& v, const JsonReadContext& ctx) {
    T out{};
    if (v.is_object()) {
      std::apply([&](const auto&... f) { (read_object_field(out, v, ctx, f), ...); }, T::fields());
      return out;
    }
    if (v.is_array()) {
      size_t index = 0;
      std::apply([&](const auto&... f) { (read_array_field(out, v, ctx, f, index), ...); },
                 T::fields());
      if (v.size() > kFieldCount) {
        throw JsonReadError("invalid length " + std::to_string(v.size()) +
                            ", expected fewer elements in array");
      }
      return out;
    }
    throw_invalid_type(v, std::string("struct ") + T::kRecordName);
  }

 private:
  template <class F>
  static void read_object_field(T& out, const json& obj, const JsonReadContext& ctx, const F& f) {
    using Member = std::remove_reference_t<decltype(out.*(f.member))>;
    if (ctx.is_duplicate(f.key))
      throw JsonReadError(std::string("duplicate field `") + f.key + "`");
    const auto it = obj.find(f.key);
    if (it == obj.end()) {
      if constexpr (is_optional<Member>::value) {
        if (f.presence == Presence::Required)
          return;
      }
      if (f.presence == Presence::Defaulted)
        return;
      throw JsonReadError(std::string("missing field `") + f.key + "`");
    }
    out.*(f.member) = read_json_value<Member>(*it, ctx.child(f.key));
  }

  template <class F>
  static void read_array_field(T& out, const json& arr, const JsonReadContext& ctx, const F& f,
                               size_t& index) {
    using Member = std::remove_reference_t<decltype(out.*(f.member))>;
    const size_t i = index++;
    if (i >= arr.size()) {
      if (f.presence == Presence::Defaulted)
        return;
      throw JsonReadError("invalid length " + std::to_string(arr.size()) + ", expected " +
                          struct_expectation());
    }
    out.*(f.member) = read_json_value<Member>(arr[i], ctx.child(i));
  }
};

// Reads a record (or any readable type) from a JSON text.
template <class T>
T read_json_text(std::string_view text) {
  const JsonDocument doc = parse_json_document(text);
  return read_json_value<T>(doc.value, JsonReadContext(&doc));
}

}  // namespace velkora
