#include "common/text_encoding.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "common/http_client.h"

namespace velkora {
namespace {

TEST(TextEncoding, LabelsNameTheWebsEncodings) {
  struct Case {
    const char* label;
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {" \tunicode-1-1-utf-8\r\n", "UTF-8"},
      // Latin-1 and ASCII labels all mean windows-1252 on the web.
      {"ISO-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso_8859-1:1987", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"iso-8859-15", "ISO-8859-15"},
      {"utf-16", "UTF-16LE"},
      {"x-sjis", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"iso-2022-kr", "replacement"},
      {"utf-7", std::nullopt},
      {"latin 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encoding_for_label(c.label), c.encoding);
  }
}

TEST(TextEncoding, DecodesToUtf8WithReplacementCharacters) {
  struct Case {
    std::string bytes;
    const char* encoding;
    std::string text;
  };
  const Case cases[] = {
      {"caf\xE9 \x80 \x81 \x9F", "windows-1252", "caf\u00E9 \u20AC \u0081 \u0178"},
      {"\xA4\xBE", "ISO-8859-15", "\u20AC\u0178"},
      {"\xC1\xEE", "windows-1251", "\u0411\u043E"},
      {"\xA5", "ISO-8859-3", "\uFFFD"},  // a byte the encoding leaves undefined
      {"ok \xC3\x28 \xF0\x9F\x98 end", "UTF-8", "ok \uFFFD( \uFFFD end"},
      {"\xED\xA0\x80", "UTF-8", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xE9t\xE9", "unknown", "\uFFFDt\uFFFD"},        // an unknown name reads as UTF-8
      {std::string("h\0i\0", 4), "UTF-16LE", "hi"},
      {std::string("\0h\0", 3), "UTF-16BE", "h\uFFFD"},             // an odd byte at the end
      {std::string("\x00\xD8\x61\x00", 4), "UTF-16LE", "\uFFFDa"},  // a lone surrogate
      {"\x82\xA0\x82", "Shift_JIS", "\u3042\uFFFD"},
      {"\x81\x30\x81\x30", "GBK", "\u0080"},
      {"anything", "replacement", "\uFFFD"},
      {"", "replacement", ""},
      {"a\x80\xFF", "x-user-defined", "a\uF780\uF7FF"},
      // A byte order mark overrides the label and goes.
      {"\xEF\xBB\xBF\xC3\xA9", "windows-1252", "\u00E9"},
      {std::string("\xFF\xFEh\0", 4), "UTF-8", "h"},
      {std::string("\xFE\xFF\0h", 4), "windows-1252", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + ": " + c.bytes);
    EXPECT_EQ(decode_to_utf8(c.bytes, c.encoding), c.text);
  }
}

// ICU has no ISO-8859-16 converter; its table is ours, checked here against the C library's.
TEST(TextEncoding, Iso8859_16AgreesWithTheCLibrary) {
  iconv_t cd = iconv_open("UTF-8", "ISO-8859-16");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int b = 0x20; b <= 0xFF; ++b) {
    if (b >= 0x7F && b < 0xA0)
      continue;
    char in[1] = {static_cast<char>(b)};
    char out[8] = {};
    char* in_ptr = in;
    char* out_ptr = out;
    size_t in_left = 1;
    size_t out_left = sizeof out;
    ASSERT_NE(iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left), static_cast<size_t>(-1));
    EXPECT_EQ(decode_to_utf8(std::string(1, static_cast<char>(b)), "ISO-8859-16"),
              std::string(out, sizeof out - out_left))
        << "byte " << b;
  }
  iconv_close(cd);
}

TEST(TextEncoding, EveryEncodingOfTheTableDecodes) {
  for (const char* label :
       {"866",           "iso-8859-2",   "iso-8859-3",     "iso-8859-4",   "iso-8859-5",
        "iso-8859-6",    "iso-8859-7",   "iso-8859-8",     "iso-8859-8-i", "iso-8859-10",
        "iso-8859-13",   "iso-8859-14",  "iso-8859-15",    "iso-8859-16",  "koi8-r",
        "koi8-u",        "macintosh",    "windows-874",    "windows-1250", "windows-1251",
        "windows-1252",  "windows-1253", "windows-1254",   "windows-1255", "windows-1256",
        "windows-1257",  "windows-1258", "x-mac-cyrillic", "gbk",          "gb18030",
        "big5",          "euc-jp",       "iso-2022-jp",    "shift_jis",    "euc-kr",
        "x-user-defined"}) {
    SCOPED_TRACE(label);
    const auto encoding = encoding_for_label(label);
    ASSERT_TRUE(encoding);
    EXPECT_EQ(decode_to_utf8("plain text", *encoding), "plain text");
  }
}

TEST(TextEncoding, ResponseTextFollowsTheContentTypeCharset) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "caf\xC3\xA9", "caf\u00E9"},
      {"application/json", "caf\xE9", "caf\uFFFD"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9 \x80", "caf\u00E9 \u20AC"},
      {"text/plain;charset=\"latin1\"", "\xE9", "\u00E9"},
      {"text/plain; format=flowed; CHARSET=windows-1252", "\x93q\x94", "\u201Cq\u201D"},
      {"text/plain; charset=windows-1251; charset=utf-8", "\xC1", "\u0411"},
      {"text/plain; charset=klingon", "caf\xC3\xA9", "caf\u00E9"},
      {"text/plain; name=\"a;charset=latin1\"", "\xE9", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)"));
    HttpResponseHead head;
    head.status = 200;
    if (c.content_type)
      head.headers.emplace_back("Content-Type", *c.content_type);
    EXPECT_EQ(http_response_text(head, c.body), c.text);
  }
}

}  // namespace
}  // namespace velkora
