// The record reader against the JSON library: both accept the same texts and build the same
// value, and the duplicated keys it reports are those of a plain reference walk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"

namespace {

using velkora::json;

// The reference: every key seen twice in one object, under the full pointer of that object.
class ReferenceWalk : public nlohmann::json_sax<json> {
 public:
  std::map<std::string, std::set<std::string>> duplicates;
  size_t deepest = 0;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    Level& level = levels_.back();
    if (!level.keys.insert(key).second)
      duplicates[level.pointer].insert(key);
    level.last_key = key;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Level {
    std::string pointer;
    bool array;
    size_t next_index = 0;
    std::set<std::string> keys;
    std::string last_key;
  };

  std::string child_pointer() {
    if (levels_.empty())
      return "";
    Level& parent = levels_.back();
    if (parent.array)
      return parent.pointer + "/" + std::to_string(parent.next_index++);
    std::string token;
    for (char c : parent.last_key)
      token += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
    return parent.pointer + "/" + token;
  }
  bool value() {
    if (!levels_.empty() && levels_.back().array)
      levels_.back().next_index++;
    return true;
  }
  bool open(bool array) {
    levels_.push_back(Level{child_pointer(), array});
    deepest = std::max(deepest, levels_.size());
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }

  std::vector<Level> levels_;
};

// The reader refuses nesting deeper than this with a text of its own.
constexpr size_t kDeepestRead = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json library;
  bool library_read = true;
  try {
    library = json::parse(text);
  } catch (const json::exception&) {  // a syntax error, or a number out of range
    library_read = false;
  }
  ReferenceWalk reference;
  json::sax_parse(text, &reference);

  velkora::JsonDocument doc;
  try {
    doc = velkora::parse_json_document(text);
  } catch (const velkora::JsonReadError&) {
    // Texts the library reads are read too, unless they nest deeper than the reader allows.
    if (library_read && reference.deepest <= kDeepestRead)
      std::abort();
    return 0;
  }
  if (!library_read || doc.value != library || doc.duplicate_keys != reference.duplicates)
    std::abort();
  return 0;
}
