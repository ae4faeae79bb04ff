/*
 * Turns text in one of the web's encodings into UTF-8, starting from the label a server sent. A
 * label is normalized and looked up in a sorted table, which gives the encoding name that the rest
 * of the code compares exactly. Decoding first lets a byte order mark replace that choice, then
 * handles UTF-8, the replacement encoding and two single-byte encodings here, and hands the others
 * to ICU. The ICU path goes through UTF-16 and falls back to utf8_lossy when a converter cannot be
 * opened or the conversion fails.
 */
#include "common/text_encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/utf8.h"

namespace velkora {
namespace {

// label must be written in lowercase, because encoding_for_label lowers its input before
// comparing. encoding keeps the standard's spelling, which decode_to_utf8 compares with exact
// case.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The Encoding Standard's labels, sorted for binary search.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// The binary search in encoding_for_label works only on this byte order, so a misplaced row stops
// the build. Punctuation counts: '-' sorts before digits and '_' after them, which puts
// "iso-8859-9" before "iso8859-1" and that before "iso_8859-1". A repeated label would pass this
// check, and the search would find the first of the two.
static_assert(std::is_sorted(std::begin(kLabels), std::end(kLabels),
                             [](const Label& a, const Label& b) { return a.label < b.label; }));

// ICU decodes the rest under the web's names, but for these: the web's GBK decoder is its
// gb18030 decoder, its Shift_JIS and EUC-KR are the Windows code pages of those names, and
// ISO-8859-8-I differs from ISO-8859-8 only in the direction of its text.
struct IcuName {
  // Spelled exactly as in the encoding column of kLabels, since the comparison in decode_to_utf8
  // respects case.
  std::string_view encoding;
  const char* converter;
};

// Searched before an encoding's own name is passed to ICU, so a row here overrides the converter
// ICU would pick for that name.
constexpr IcuName kIcuExceptions[] = {
    {"GBK", "gb18030"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
    {"ISO-8859-8-I", "ISO-8859-8"},
};

// ISO-8859-16 from 0xA0 on (ICU has no converter for it); below 0xA0 it is ISO-8859-1.
constexpr char16_t kIso8859_16High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// U+FFFD as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends one code point in the shortest UTF-8 form, with the lead byte carrying the top bits and
// each later byte six more. For example, U+20AC falls in the three-byte branch and becomes E2 82
// AC. Nothing here rejects surrogates or values above U+10FFFF, so the caller must pass a valid
// code point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ICU's own substitute is U+001A for some single-byte tables; the web wants U+FFFD.
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*,
                                      int32_t, UConverterCallbackReason reason,
                                      UErrorCode* status) {
  // Reasons beyond this one are notices that the converter is being reset, closed or cloned, not
  // bad input, so there is nothing to write.
  if (reason > UCNV_IRREGULAR)
    return;
  // On entry the status holds the error that caused the call. It has to be cleared before the
  // write, because ICU functions do nothing when handed a failed status, and leaving it set would
  // end the conversion at the first bad sequence.
  static const UChar kFffd = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, status);
}

// Decodes with the named ICU converter in two stages: bytes to UTF-16, with bad sequences replaced
// by the callback above, then UTF-16 to UTF-8. If the converter cannot be opened or the first
// stage fails, the original bytes go to utf8_lossy instead, so the caller gets text in every case
// and no sign of the fallback.
std::string decode_with_icu(std::string_view bytes, const char* converter) {
  UErrorCode status = U_ZERO_ERROR;
  // The smart pointer closes the converter on each way out, including the early returns and an
  // exception from an allocation.
  const std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(converter, &status),
                                                               ucnv_close);
  if (U_FAILURE(status))
    return utf8_lossy(bytes);
  ucnv_setToUCallBack(cnv.get(), substitute_replacement_character, nullptr, nullptr, nullptr,
                      &status);
  // Converters here yield at most two UTF-16 units per byte; a longer answer is converted
  // again into the room it asked for.
  std::u16string units(bytes.size() * 2 + 2, u'\0');
  int32_t length = 0;
  // Two attempts are enough: on overflow ICU still returns the full length needed, and the second
  // pass gets that much room.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    // A second attempt must start from the converter's initial state, which matters for stateful
    // encodings such as ISO-2022-JP.
    ucnv_resetToUnicode(cnv.get());
    length = ucnv_toUChars(cnv.get(), reinterpret_cast<UChar*>(units.data()),
                           static_cast<int32_t>(units.size()), bytes.data(),
                           static_cast<int32_t>(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR)
      break;
    // One unit more than the text, so that the terminating NUL fits as well.
    units.resize(static_cast<size_t>(length) + 1);
  }
  if (U_FAILURE(status))
    return utf8_lossy(bytes);
  // Drops the unused room and the terminator, leaving just the decoded units.
  units.resize(static_cast<size_t>(length));

  std::string out;
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  // A first call without a buffer only measures the UTF-8 length. Unpaired surrogates count as
  // U+FFFD, as they do in the second call, so the two lengths agree.
  u_strToUTF8WithSub(nullptr, 0, &out_length, reinterpret_cast<const UChar*>(units.data()), length,
                     0xFFFD, nullptr, &status);
  out.resize(static_cast<size_t>(out_length));
  // Measuring non-empty text ends with a buffer overflow status, and the second call would do
  // nothing if it were still set.
  status = U_ZERO_ERROR;
  // The capacity is exactly the text's length. ICU then has no room for a NUL and reports that as
  // a warning, not an error; std::string keeps its own terminator.
  u_strToUTF8WithSub(out.data(), out_length, &out_length,
                     reinterpret_cast<const UChar*>(units.data()), length, 0xFFFD, nullptr,
                     &status);
  return out;
}

// The standard's ASCII white space, which leaves out the vertical tab that isspace would accept.
bool is_ascii_white_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

// Trims, lowers and looks up the label: " Latin1 " becomes "latin1" and gives "windows-1252". An
// empty or all-blank label ends up empty, matches no row and gives nullopt. The returned view
// points into the static table, so it stays valid after the caller's label is gone.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_white_space(label.front()))
    label.remove_prefix(1);
  while (!label.empty() && is_ascii_white_space(label.back()))
    label.remove_suffix(1);
  // Only A to Z are lowered, whatever the locale; other bytes stay as they are and simply fail to
  // match.
  std::string lower(label);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  // Finds the first row whose label is not less than the key.
  const auto it = std::lower_bound(
      std::begin(kLabels), std::end(kLabels), lower,
      [](const Label& l, const std::string& key) { return l.label < std::string_view(key); });
  // lower_bound gives the place where the key would stand, not proof that it is there, so the row
  // still has to be compared.
  if (it == std::end(kLabels) || it->label != lower)
    return std::nullopt;
  return it->encoding;
}

// Normalizing the name first means that the comparisons below see only names from the table or
// "UTF-8". It also applies the web's aliases: "ISO-8859-1" is decoded as windows-1252.
std::string decode_to_utf8(std::string_view bytes, std::string_view encoding) {
  // Every name of the web's encodings is also one of its labels.
  encoding = encoding_for_label(encoding).value_or("UTF-8");
  // The mark is tested before any encoding is acted on, so it wins even over "replacement". It is
  // removed here and does not reach the decoded text: EF BB BF 41 gives "A".
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    encoding = "UTF-8";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    encoding = "UTF-16BE";
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    encoding = "UTF-16LE";
  }

  if (encoding == "UTF-8")
    return utf8_lossy(bytes);
  // Content in this encoding is not decoded at all: input of whatever length becomes a single
  // U+FFFD, and empty input stays empty.
  if (encoding == "replacement")
    return bytes.empty() ? std::string() : std::string(kReplacement);
  // Both encodings map one byte to one code point without state, so a loop is enough. Bytes below
  // 0x80 are ASCII in both.
  if (encoding == "x-user-defined" || encoding == "ISO-8859-16") {
    const bool user_defined = encoding == "x-user-defined";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
      const auto b = static_cast<uint8_t>(ch);
      // The upper half differs. In x-user-defined 0x80 to 0xFF become U+F780 to U+F7FF. In
      // ISO-8859-16 0x80 to 0x9F keep their value and the rest index the table: 0xA4 is entry 4,
      // U+20AC. The highest index, 0xFF - 0xA0 = 95, is the table's last.
      if (b < 0x80)
        out += ch;
      else if (user_defined)
        append_utf8(out, 0xF780 + b - 0x80);
      else
        append_utf8(out, b < 0xA0 ? char32_t{b} : char32_t{kIso8859_16High[b - 0xA0]});
    }
    return out;
  }
  for (const IcuName& n : kIcuExceptions) {
    if (n.encoding == encoding)
      return decode_with_icu(bytes, n.converter);
  }
  // ICU needs a NUL-terminated name, which a string_view does not promise. The temporary string
  // lives until the call has returned, so the pointer stays valid throughout.
  return decode_with_icu(bytes, std::string(encoding).c_str());
}

}  // namespace velkora
