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

// Builds the DOM like the library's own parser, and notes duplicated keys per object.
class DuplicateTrackingSax : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  DuplicateTrackingSax(json& root, JsonDocument& doc) : Base(root, true), doc_(doc) {}

  bool start_object(std::size_t n) {
    frames_.push_back(Frame{child_pointer(), false, 0, {}, {}});
    return Base::start_object(n);
  }
  bool end_object() {
    frames_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    frames_.push_back(Frame{child_pointer(), true, 0, {}, {}});
    return Base::start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return Base::end_array();
  }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second)
      doc_.duplicate_keys[f.pointer].insert(k);
    f.last_key = k;
    return Base::key(k);
  }
  bool null() {
    return scalar([&] { return Base::null(); });
  }
  bool boolean(bool v) {
    return scalar([&] { return Base::boolean(v); });
  }
  bool number_integer(json::number_integer_t v) {
    return scalar([&] { return Base::number_integer(v); });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar([&] { return Base::number_unsigned(v); });
  }
  bool number_float(json::number_float_t v, const std::string& s) {
    return scalar([&] { return Base::number_float(v, s); });
  }
  bool string(std::string& v) {
    return scalar([&] { return Base::string(v); });
  }
  bool binary(json::binary_t& v) {
    return scalar([&] { return Base::binary(v); });
  }

 private:
  struct Frame {
    std::string pointer;
    bool is_array;
    size_t next_index;
    std::set<std::string> keys;
    std::string last_key;
  };

  std::string child_pointer() {
    if (frames_.empty())
      return "";
    Frame& parent = frames_.back();
    if (parent.is_array)
      return parent.pointer + "/" + std::to_string(parent.next_index++);
    return parent.pointer + "/" + escape_pointer_token(parent.last_key);
  }

  template <class F>
  bool scalar(F&& f) {
    if (!frames_.empty() && frames_.back().is_array)
      frames_.back().next_index++;
    return f();
  }

  JsonDocument& doc_;
  std::vector<Frame> frames_;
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
  try {
    json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const json::exception& e) {
    throw JsonReadError(strip_library_prefix(e.what()));
  }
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
