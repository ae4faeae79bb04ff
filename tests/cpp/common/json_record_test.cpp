/*
 * Checks how JSON text is read into C++ structs and how JSON is written back as text. A struct
 * describes itself through kRecordName and fields(), and read_json_text() uses these to match keys
 * or array positions and to word its errors, which the tests compare in full. The later tests
 * cover parse_json_document(), with its record of repeated keys and its depth limit, and the
 * output of to_json_text().
 */
#include "common/json_record.h"

#include <gtest/gtest.h>

namespace velkora {
namespace {

struct Inner {
  std::string name;
  std::optional<double> gain;
  static constexpr const char* kRecordName = "Inner";
  // The order here is also the order of the array form: ["n",0.5] sets name and then gain.
  static constexpr auto fields() {
    return std::tuple{field("name", &Inner::name), field("gain", &Inner::gain)};
  }
};

struct Request {
  std::string id;
  uint32_t width = 0;
  bool forceRec709 = true;
  std::optional<int64_t> offset;
  std::vector<Inner> items;
  static constexpr const char* kRecordName = "Request";
  static constexpr auto fields() {
    // An optional member may be absent or null. A defaulted one keeps its initial value when
    // absent, but null is refused.
    return std::tuple{field("id", &Request::id), field("width", &Request::width),
                      defaulted("forceRec709", &Request::forceRec709),
                      field("offset", &Request::offset), field("items", &Request::items)};
  }
};

struct Case {
  const char* text;
  const char* error;  // nullptr: the read succeeds
};

TEST(JsonRecord, AcceptsAndRefusesByTheRules) {
  // Unknown keys are ignored even when repeated, while known ones may appear once. The array form
  // needs its elements even where a field has a default. 4294967296 is one more than 32 bits can
  // hold, and 2.0 and 1e3 are refused for an integer because they are written as floating point,
  // although their values are whole.
  const Case cases[] = {
      {R"({"id":"a","width":5,"items":[]})", nullptr},
      {R"({"id":"a","width":5,"items":[],"extra":1,"extra":2})", nullptr},
      {R"({"id":"a","width":5,"offset":null,"items":[]})", nullptr},
      {R"(["a",5,false,-3,[["n",0.5]]])", nullptr},
      {R"(["a",5])", "invalid length 2, expected struct Request with 5 elements"},
      {R"(["a",5,true,null,[],9])", "invalid length 6, expected fewer elements in array"},
      {R"({"id":"a","id":"b","width":5,"items":[]})", "duplicate field `id`"},
      {R"({"id":"a","items":[]})", "missing field `width`"},
      {R"({"id":"a","width":5,"forceRec709":null,"items":[]})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"a","width":4294967296,"items":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","width":-1,"items":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","width":2.0,"items":[]})", "invalid type: floating point `2`, expected u32"},
      {R"({"id":"a","width":1e3,"items":[]})", "invalid type: floating point `1000`, expected u32"},
      {R"({"id":7,"width":1,"items":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","width":1,"items":[{"name":"x","name":"y"}]})", "duplicate field `name`"},
      {R"({"id":"a","width":1,"items":{}})", "invalid type: map, expected a sequence"},
      {R"("text")", "invalid type: string \"text\", expected struct Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(read_json_text<Request>(c.text));
    } else {
      try {
        read_json_text<Request>(c.text);
        ADD_FAILURE() << "expected failure";
      } catch (const JsonReadError& e) {
        EXPECT_EQ(e.what(), std::string(c.error));
      }
    }
  }
}

TEST(JsonRecord, ReadsValuesAndDefaults) {
  // Keys may come in any order, and an integer such as 2 is accepted for a double.
  const auto r = read_json_text<Request>(
      R"({"width":7,"id":"cam","items":[{"name":"x"},{"name":"y","gain":2}]})");
  EXPECT_EQ(r.id, "cam");
  EXPECT_EQ(r.width, 7u);
  EXPECT_TRUE(r.forceRec709);
  EXPECT_FALSE(r.offset.has_value());
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_FALSE(r.items[0].gain.has_value());
  EXPECT_DOUBLE_EQ(*r.items[1].gain, 2.0);

  const auto a = read_json_text<Request>(R"(["a",5,false,-3,[["n",0.5]]])");
  EXPECT_FALSE(a.forceRec709);
  EXPECT_EQ(*a.offset, -3);
  EXPECT_EQ(a.items[0].name, "n");
}

TEST(JsonRecord, IntegerWidths) {
  // Each limit is paired with the value just beyond it, which must be refused rather than wrapped
  // or rounded.
  EXPECT_EQ(read_json_text<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_THROW(read_json_text<uint64_t>("18446744073709551616"), JsonReadError);
  EXPECT_EQ(read_json_text<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(read_json_text<int64_t>("9223372036854775808"), JsonReadError);
  EXPECT_DOUBLE_EQ(read_json_text<double>("2"), 2.0);
}

TEST(JsonRecord, SyntaxErrorsAreReadable) {
  try {
    read_json_text<Request>("{\"id\":");
    FAIL();
  } catch (const JsonReadError& e) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(e.what()).rfind("parse error", 0), 0u) << e.what();
  }
}

TEST(JsonDocument, DuplicateKeysAreNotedByTheirObjectsPointer) {
  using Duplicates = std::map<std::string, std::set<std::string>>;
  // Maps the JSON Pointer of an object to its repeated keys; the root's pointer is empty. A key
  // seen three times is noted once. In pointers "/" is written ~1 and "~" is written ~0, so key
  // "~" inside "a/b" gives /a~1b/~0, and an empty key gives "/".
  const std::pair<const char*, Duplicates> cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2,"a":3})", {{"", {"a"}}}},
      {R"({"x":{"b":1,"b":2}})", {{"/x", {"b"}}}},
      {R"([0,{"k":1,"k":1},[{"z":1},{"z":1,"z":1}]])", {{"/1", {"k"}}, {"/2/1", {"z"}}}},
      {R"([[1,[2]],"s",{"d":1,"d":1}])", {{"/2", {"d"}}}},
      {R"({"a/b":{"~":{"q":1,"q":2}},"":{"e":[],"e":{}}})", {{"/a~1b/~0", {"q"}}, {"/", {"e"}}}},
      {R"({"p":{"a":1},"q":{"a":1,"a":1,"b":0,"b":0}})", {{"/q", {"a", "b"}}}},
      {R"({"o":{},"o":{"i":1,"i":2}})", {{"", {"o"}}, {"/o", {"i"}}}},
  };
  for (const auto& [text, duplicates] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_json_document(text).duplicate_keys, duplicates);
  }
}

TEST(JsonDocument, NestingDeeperThan512LevelsIsRefused) {
  const auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i)
      text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i)
      text += close;
    return text;
  };
  EXPECT_NO_THROW(parse_json_document(nested(512, "[", "]")));
  // Arrays and objects count alike: 256 pairs make 512 levels.
  EXPECT_NO_THROW(parse_json_document(nested(256, "[{\"k\":", "}]")));
  // The last text is never closed, yet it must report its depth and not a syntax error, so the
  // limit has to act while reading.
  for (const std::string& text : {nested(513, "[", "]"), nested(513, "{\"k\":", "}"),
                                  nested(16'000, "[", "]"), nested(16'000, "[", "")}) {
    SCOPED_TRACE(text.size());
    try {
      parse_json_document(text);
      ADD_FAILURE() << "expected failure";
    } catch (const JsonReadError& e) {
      EXPECT_EQ(e.what(), std::string("nesting deeper than 512 levels"));
    }
  }
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xFF cannot occur in UTF-8 and comes out as U+FFFD. The literal is split because a
  // "b" directly after \xff would be read as another hex digit.
  const json value = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(to_json_text(value),
            "\"a\xEF\xBF\xBD"
            "b\"");
  // An ordered_json keeps the order of insertion, whereas json sorts its keys at each level.
  const ordered_json record = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(to_json_text(record), R"({"z":1,"a":2})");
  const json sorted = {{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}};
  EXPECT_EQ(to_json_text(sorted), R"({"a":{"b":2,"y":1},"z":1})");
}

}  // namespace
}  // namespace velkora
