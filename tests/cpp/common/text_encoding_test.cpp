/*
 * Runs tables of inputs through label lookup, decoding to UTF-8 and the choice of charset for an
 * HTTP response. encoding_for_label turns a web label into an encoding name, and decode_to_utf8
 * takes that name; one test chains the two, while the decoding table passes names directly.
 * http_response_text is checked from the outside, with a response head and a body. The tests share
 * no state, so their order does not matter.
 */
#include "common/text_encoding.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "common/http_client.h"

namespace velkora {
namespace {

// Letter case and whitespace around the label are ignored, but not whitespace inside it: "
// \tunicode-1-1-utf-8\r\n" is found, "latin 1" is not.
TEST(TextEncoding, LabelsNameTheWebsEncodings) {
  struct Case {
    const char* label;
    // nullopt means the label is not known. "replacement" is a known encoding, so iso-2022-kr
    // gives a value although its bytes are not really decoded.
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

// Malformed input yields U+FFFD in the text instead of an error. In "\xC3\x28" the lead byte lacks
// its continuation, so it becomes one U+FFFD and 0x28 survives as "(". The cut-off "\xF0\x9F\x98"
// gives one mark for three bytes, while "\xED\xA0\x80" gives three, because 0xA0 may not follow
// 0xED.
TEST(TextEncoding, DecodesToUtf8WithReplacementCharacters) {
  struct Case {
    // Inputs that hold zero bytes are built with an explicit length; from a bare literal the
    // string would end at the first zero.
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
  // iconv_open takes the target encoding first and the source second.
  iconv_t cd = iconv_open("UTF-8", "ISO-8859-16");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // The counter is an int because an 8-bit one would wrap from 0xFF to 0 and the loop would not
  // end.
  for (int b = 0x20; b <= 0xFF; ++b) {
    // Leaves out DEL and the control range, 0x7F to 0x9F; comparison resumes at 0xA0.
    if (b >= 0x7F && b < 0xA0)
      continue;
    char in[1] = {static_cast<char>(b)};
    char out[8] = {};
    char* in_ptr = in;
    char* out_ptr = out;
    // iconv moves both pointers and lowers both counts, so they are set up afresh for each byte.
    size_t in_left = 1;
    size_t out_left = sizeof out;
    ASSERT_NE(iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left), static_cast<size_t>(-1));
    // The bytes written are the buffer size less what is left: a two-byte character leaves 6 of 8,
    // so two bytes are compared.
    EXPECT_EQ(decode_to_utf8(std::string(1, static_cast<char>(b)), "ISO-8859-16"),
              std::string(out, sizeof out - out_left))
        << "byte " << b;
  }
  iconv_close(cd);
}

// One telling character of each encoding, so that a wrong or missing converter shows.
TEST(TextEncoding, EveryEncodingDecodesItsOwnCharacters) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"866", "\x80", "\u0410"},
      {"iso-8859-2", "\xA1", "\u0104"},
      {"iso-8859-3", "\xA1", "\u0126"},
      {"iso-8859-4", "\xA2", "\u0138"},
      {"iso-8859-5", "\xB0", "\u0410"},
      {"iso-8859-6", "\xC7", "\u0627"},
      {"iso-8859-7", "\xC1", "\u0391"},
      {"iso-8859-8", "\xE0", "\u05D0"},
      {"iso-8859-8-i", "\xE0", "\u05D0"},
      {"iso-8859-10", "\xA2", "\u0112"},
      {"iso-8859-13", "\xA1", "\u201D"},
      {"iso-8859-14", "\xA1", "\u1E02"},
      {"iso-8859-15", "\xA4", "\u20AC"},
      {"iso-8859-16", "\xAA", "\u0218"},
      {"koi8-r", "\xC1", "\u0430"},
      {"koi8-u", "\xA4", "\u0454"},
      {"macintosh", "\x80", "\u00C4"},
      {"windows-874", "\xA1", "\u0E01"},
      {"windows-1250", "\x8A", "\u0160"},
      {"windows-1251", "\xC0", "\u0410"},
      {"windows-1252", "\x80", "\u20AC"},
      {"windows-1253", "\xC1", "\u0391"},
      {"windows-1254", "\xD0", "\u011E"},
      {"windows-1255", "\xE0", "\u05D0"},
      {"windows-1256", "\xC7", "\u0627"},
      {"windows-1257", "\xC0", "\u0104"},
      {"windows-1258", "\xC3", "\u0102"},
      {"x-mac-cyrillic", "\x80", "\u0410"},
      {"gbk", "\xC4\xE3", "\u4F60"},
      {"gb18030", "\x81\x30\x81\x30", "\u0080"},
      {"big5", "\xA4\x40", "\u4E00"},
      {"euc-jp", "\xA4\xA2", "\u3042"},
      {"iso-2022-jp", "\x1B$B$\"\x1B(B", "\u3042"},
      {"shift_jis", "\x82\xA0", "\u3042"},
      {"euc-kr", "\xB0\xA1", "\uAC00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto encoding = encoding_for_label(c.label);
    // Stops here on an unknown label, since the next line dereferences the result.
    ASSERT_TRUE(encoding);
    // The ASCII prefix shows that plain text passes through unchanged ahead of the encoding's own
    // bytes.
    EXPECT_EQ(decode_to_utf8("plain " + c.bytes, *encoding), "plain " + c.text);
  }
}

// The first charset parameter wins: with windows-1251 before utf-8, 0xC1 reads as U+0411. The
// parameter name may be in any case and its value quoted, but text inside another quoted value is
// no parameter. Without a known charset the body is read as UTF-8, where a lone 0xE9 turns into
// U+FFFD.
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
    // For nullopt the header is left out altogether, which is not the same as an empty one.
    if (c.content_type)
      head.headers.emplace_back("Content-Type", *c.content_type);
    EXPECT_EQ(http_response_text(head, c.body), c.text);
  }
}

}  // namespace
}  // namespace velkora
