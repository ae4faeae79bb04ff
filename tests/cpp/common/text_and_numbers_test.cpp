/*
 * Pins down the exact text and limits of the number, UTF-8 and hash helpers. Most tests are tables
 * of inputs and expected results, run through one function in a loop. The number tests cover
 * formatting, arithmetic at the limits of a type and strict parsing; the UTF-8 tests cover
 * malformed input, Unicode white space, quoting and counting by character. Many expected strings
 * are compared byte for byte, so a change in rounding, escaping or error wording fails here.
 */
#include <gtest/gtest.h>

#include "common/number_text.h"
#include "common/siphash.h"
#include "common/utf8.h"

namespace velkora {
namespace {

TEST(NumberText, FixedAndShortest) {
  struct Case {
    double value;
    int decimals;
    const char* fixed;
  };
  // Rounding works on the exact binary value: 1.005 is stored slightly below itself and gives
  // "1.00", while 0.0005 is stored slightly above and gives "0.001". 2.5 is a true tie and goes to
  // the even digit, "2". Negative zero keeps its sign.
  const Case cases[] = {
      {3.25, 3, "3.250"},           {0.0005, 3, "0.001"}, {2.5, 0, "2"},
      {1.005, 2, "1.00"},           {-0.0, 3, "-0.000"},  {1e21, 1, "1000000000000000000000.0"},
      {123.456789, 6, "123.456789"}};
  for (const auto& c : cases)
    EXPECT_EQ(fixed_text(c.value, c.decimals), c.fixed) << c.value;
  EXPECT_EQ(shortest_text(0.1), "0.1");
  EXPECT_EQ(shortest_text(2.0), "2");
  EXPECT_EQ(shortest_text(0.1f), "0.1");
  EXPECT_EQ(float_text(2.0), "2.0");
  EXPECT_EQ(float_text(0.25), "0.25");
  EXPECT_EQ(float_text(0.1f), "0.1");  // the float's own shortest form, not the double's
  EXPECT_EQ(float_text(3.0f), "3.0");
  EXPECT_EQ(plain_decimal_text(65), "65");
  EXPECT_EQ(plain_decimal_text(62.5), "62.5");
  // Large values are written out in full, without an exponent.
  EXPECT_EQ(plain_decimal_text(1e21), "1000000000000000000000");
}

TEST(NumberText, SaturatingAndChecked) {
  // Values out of range stop at the nearest limit of the target type, so -5.0 becomes 0 for an
  // unsigned type. NaN has no nearest limit and becomes 0.
  EXPECT_EQ(saturating_cast<int64_t>(1e300), INT64_MAX);
  EXPECT_EQ(saturating_cast<uint32_t>(-5.0), 0u);
  EXPECT_EQ(saturating_cast<int32_t>(std::nan("")), 0);
  EXPECT_FALSE(checked_add<int64_t>(INT64_MAX, 1).has_value());
  EXPECT_EQ(*checked_mul<uint64_t>(3, 4), 12u);
  EXPECT_EQ(saturating_add<int64_t>(INT64_MAX, 5), INT64_MAX);
  EXPECT_EQ(saturating_sub<int64_t>(INT64_MIN, 5), INT64_MIN);
}

TEST(NumberText, ParseInteger) {
  struct Case {
    const char* text;
    const char* error;
  };
  // No sign "+" and no white space is accepted, and a lone "-" counts as a bad digit, not as empty
  // text. 4294967296 is one more than a uint32_t can hold.
  const Case cases[] = {{"42", nullptr},
                        {"", "cannot parse integer from empty string"},
                        {"4a", "invalid digit found in string"},
                        {"+4", "invalid digit found in string"},
                        {" 4", "invalid digit found in string"},
                        {"-", "invalid digit found in string"},
                        {"4294967296", "number too large to fit in target type"}};
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_EQ(parse_integer<uint32_t>(c.text), 42u);
    } else {
      try {
        parse_integer<uint32_t>(c.text);
        ADD_FAILURE() << c.text;
      } catch (const ParseIntError& e) {
        EXPECT_STREQ(e.what(), c.error) << c.text;
      }
    }
  }
  // The lowest int64_t has a magnitude one greater than the highest, so parsing the digits as a
  // positive int64_t and negating afterwards would fail on it.
  EXPECT_EQ(parse_integer<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(parse_integer<int64_t>("-9223372036854775809"), ParseIntError);
}

TEST(NumberText, ParseIntegerTextAndLeadingDigits) {
  struct Case {
    const char* text;
    std::optional<uint64_t> unsigned_value;
    std::optional<int64_t> signed_value;
  };
  // The whole text must be a number that fits: 18446744073709551615 fits only the unsigned type
  // and -3 only the signed one. Failures come back as nullopt, where parse_integer throws.
  const Case cases[] = {{"0", 0, 0},
                        {"18446744073709551615", UINT64_MAX, std::nullopt},
                        {"-3", std::nullopt, -3},
                        {"", std::nullopt, std::nullopt},
                        {"+3", std::nullopt, std::nullopt},
                        {"3 ", std::nullopt, std::nullopt},
                        {"0x1", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_integer_text<uint64_t>(c.text), c.unsigned_value) << c.text;
    EXPECT_EQ(parse_integer_text<int64_t>(c.text), c.signed_value) << c.text;
  }

  std::string_view version = "10.20x";
  // The view is passed by reference and moves past the digits that were read. When there are no
  // leading digits, or they overflow as in the last case below, it must stay as it was.
  EXPECT_EQ(take_leading_integer<uint64_t>(version), 10u);
  EXPECT_EQ(version, ".20x");
  for (const char* none : {"", ".1", "-1", "99999999999999999999.1"}) {
    std::string_view text = none;
    EXPECT_EQ(take_leading_integer<uint64_t>(text), std::nullopt) << none;
    EXPECT_EQ(text, none);
  }
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Literals are split after some escapes because "\xFFb" would be read as one longer hex escape.
  // A cut-off but so far valid sequence gives one replacement, whereas ED cannot be followed by
  // A0, so those three bytes are replaced one by one.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated 3-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xED\xA0\x80", r + r + r},               // surrogate half
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji
      {"\xC0\xAF", r + r},                       // overlong
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  EXPECT_FALSE(utf8_valid("\xC0\xAF"));
  EXPECT_TRUE(utf8_valid("\xE2\x82\xAC"));
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("  a b \t\n"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80x\xC2\xA0"), "x");      // ideographic + nbsp
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero width: kept
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
  EXPECT_EQ(trim_trailing_unicode_whitespace(" a\t\xC2\xA0"), " a");  // leading white space stays
  EXPECT_EQ(trim_trailing_unicode_whitespace("a\xFF "), "a\xFF");     // a stray byte is no space
}

TEST(Utf8, DescribesTheFirstMalformedSequence) {
  struct Case {
    std::string in;
    std::optional<std::string> text;
  };
  // "Incomplete" is kept for a valid start cut off by the end of the text; a wrong byte after it
  // makes the sequence "invalid". The index counts bytes: in the last case F4 stands at 4, after a
  // four-byte character, and 90 cannot follow it.
  const Case cases[] = {
      {"caf\xC3\xA9", std::nullopt},
      {"", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xE2\x82"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},    // could still be completed
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate half
      {"\xF0\x9F\x98\x80\xF4\x90", "invalid utf-8 sequence of 1 bytes from index 4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_error_text(c.in), c.text) << testing::PrintToString(c.in);
}

TEST(Utf8, DebugQuotedKeepsEveryByteVisible) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The input with a zero byte needs an explicit length of 5, or the string would end before it.
  const Case cases[] = {
      {"/home/me/a b", R"("/home/me/a b")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {std::string("\t\r\n\0x", 5), R"("\t\r\n\0x")"},
      {"\x1B[0m\x7F", R"("\u{1b}[0m\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x80\x8B\xC2\xA0", "\"caf\xC3\xA9 \\u{200b}\\u{a0}\""},  // format, nbsp
      {"e\xCC\x81", R"("e\u{301}")"},                                            // a combining mark
      {"a\xFF\xFEz", R"("a\xFF\xFEz")"},
      {"'", R"("\'")"},  // a path's debug form escapes the apostrophe too
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug_quoted(c.in), c.out);
}

TEST(Utf8, WordsAndCharacters) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_whitespace(" a\u3000bc\u00a0\n d "), (Words{"a", "bc", "d"}));
  EXPECT_EQ(split_unicode_whitespace(" \t "), Words{});
  // The result is a byte offset, and the second argument below is the offset to start from: 3 is
  // already past the only space, at 2.
  EXPECT_EQ(find_unicode_whitespace("ab\u2003c d"), 2u);
  EXPECT_EQ(find_unicode_whitespace("ab c", 3), std::string_view::npos);

  EXPECT_EQ(utf8_char_count("a\u00e9\u20ac\U0001F600"), 4u);
  EXPECT_EQ(utf8_char_count("\xC3x\xFF"), 3u);  // each invalid byte counts once
  // The limit counts characters, not bytes: two of these take four bytes, and a character is never
  // cut in half.
  EXPECT_EQ(utf8_first_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(utf8_first_chars("ab\U0001F600c", 3), "ab\U0001F600");
  EXPECT_EQ(utf8_first_chars("ab", 5), "ab");
}

TEST(Utf8, DebugQuotedForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the last case the truncated sequence E2 82 is shown as two escaped bytes, where utf8_lossy
  // would merge it into one replacement character.
  const Case cases[] = {
      {"/home/ana/.local/share", R"("/home/ana/.local/share")"},
      {"", R"("")"},
      {"it's \"x\" a\\b", R"("it\'s \"x\" a\\b")"},
      {std::string("t\tr\rn\nz\0e", 9), R"("t\tr\rn\nz\0e")"},
      {"\x1b[m \x7f", R"("\u{1b}[m \u{7f}")"},
      {"caf\xC3\xA9 \xE6\x9D\xB1", "\"caf\xC3\xA9 \xE6\x9D\xB1\""},  // printable: kept
      {"a\xC2\xA0"
       "b\xE2\x80\x8B"
       "c",
       R"("a\u{a0}b\u{200b}c")"},                 // no-break and zero-width space
      {"e\xCC\x81", R"("e\u{301}")"},             // combining acute accent
      {"a\xFF\xE2\x82z", R"("a\xFF\xE2\x82z")"},  // not UTF-8: byte by byte
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

TEST(SipHash, MatchesKnownValues) {
  // A fixed expected value catches any change to the hash result, which comparing two calls with
  // each other would miss.
  EXPECT_EQ(hex16(siphash13(std::string("a|1|2") + '\xff')), "3066bb184b63afdc");
  // Short values are padded with zeros to 16 digits.
  EXPECT_EQ(hex16(0xabc), "0000000000000abc");
}

}  // namespace
}  // namespace velkora
