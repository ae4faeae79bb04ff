#include "common/json_record.h"

#include "common/number_text.h"

namespace velkora {
namespace {

std::string escape_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Deeper texts are refused before they cost anything: nothing this program reads nests nearly
// as deep, and every reader of the value after this one recurses.
constexpr size_t kMaxDepth = 512;

// Builds the DOM like the library's own parser, and notes duplicated keys per object.
class DuplicateTrackingSax : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  DuplicateTrackingSax(json& root, JsonDocument& doc) : Base(root, true), doc_(doc) {}

  bool start_object(std::size_t n) { return open(false) && Base::start_object(n); }
  bool end_object() {
    levels_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return open(true) && Base::start_array(n); }
  bool end_array() {
    levels_.pop_back();
    return Base::end_array();
  }
  bool key(std::string& k) {
    Level& level = levels_.back();
    const auto [it, first] = level.keys.insert(k);
    if (!first)
      doc_.duplicate_keys[pointer()].insert(k);
    level.key = &*it;
    return Base::key(k);
  }
  bool null() {
    element();
    return Base::null();
  }
  bool boolean(bool v) {
    element();
    return Base::boolean(v);
  }
  bool number_integer(json::number_integer_t v) {
    element();
    return Base::number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    element();
    return Base::number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const std::string& s) {
    element();
    return Base::number_float(v, s);
  }
  bool string(std::string& v) {
    element();
    return Base::string(v);
  }
  bool binary(json::binary_t& v) {
    element();
    return Base::binary(v);
  }

 private:
  // An open object or array: where its open child sits in it, and (objects) the keys so far.
  struct Level {
    bool is_array = false;
    size_t begun = 0;                  // elements begun so far
    const std::string* key = nullptr;  // the last key, held in `keys`
    std::set<std::string> keys;
  };

  bool open(bool is_array) {
    if (levels_.size() == kMaxDepth)
      return false;
    element();
    levels_.push_back(Level{is_array});
    return true;
  }

  void element() {
    if (!levels_.empty() && levels_.back().is_array)
      ++levels_.back().begun;
  }

  // The JSON pointer of the innermost open level; built only when there is something to note.
  std::string pointer() const {
    std::string out;
    for (size_t i = 0; i + 1 < levels_.size(); ++i) {
      const Level& level = levels_[i];
      out += '/';
      out += level.is_array ? std::to_string(level.begun - 1) : escape_pointer_token(*level.key);
    }
    return out;
  }

  JsonDocument& doc_;
  std::vector<Level> levels_;
};

std::string strip_library_prefix(std::string text) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("] ");
    if (close != std::string::npos)
      text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

JsonDocument parse_json_document(std::string_view text) {
  JsonDocument doc;
  DuplicateTrackingSax sax(doc.value, doc);
  bool complete = false;
  try {
    complete = json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const json::exception& e) {
    throw JsonReadError(strip_library_prefix(e.what()));
  }
  // Syntax errors throw: the parse stops early only where a level would be too deep.
  if (!complete)
    throw JsonReadError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  return doc;
}

ordered_json parse_ordered_json(std::string_view text) {
  try {
    return ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    throw JsonReadError(strip_library_prefix(e.what()));
  }
}

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + shortest_text(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + to_json_text(value);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void throw_invalid_type(const json& value, std::string_view expected) {
  throw JsonReadError("invalid type: " + describe_json_value(value) + ", expected " +
                      std::string(expected));
}

void throw_invalid_value(const json& value, std::string_view expected) {
  throw JsonReadError("invalid value: " + describe_json_value(value) + ", expected " +
                      std::string(expected));
}

JsonReadContext JsonReadContext::child(std::string_view key) const {
  return JsonReadContext(doc_, pointer_ + "/" + escape_pointer_token(key));
}

JsonReadContext JsonReadContext::child(size_t index) const {
  return JsonReadContext(doc_, pointer_ + "/" + std::to_string(index));
}

bool JsonReadContext::is_duplicate(const std::string& key) const {
  if (doc_ == nullptr)
    return false;
  const auto it = doc_->duplicate_keys.find(pointer_);
  return it != doc_->duplicate_keys.end() && it->second.count(key) > 0;
}

}  // namespace velkora
