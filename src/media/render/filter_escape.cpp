/*
 * Adds escapes in the reverse order of the passes that remove them: text expansion first, the
 * option value next, the graph's quotes last. The quoted_ functions chain these steps, so a caller
 * applies one of them, once.
 */
#include "media/render/filter_escape.h"

namespace velkora {

namespace {

// The characters that FFmpeg's tokenizer skips at the start of a token and trims at its end.
bool is_token_space(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

}  // namespace

std::string drawtext_text_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\\' || c == '%')
      out += '\\';
    out += c;
  }
  return out;
}

std::string filter_option_escape(std::string_view value) {
  // NUL characters go first, so that the edge test below sees the characters that really end up
  // first and last.
  std::string text;
  text.reserve(value.size());
  for (const char c : value) {
    if (c != '\0')
      text += c;
  }
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool at_edge = i == 0 || i + 1 == text.size();
    if (c == '\\' || c == '\'' || c == ':' || (at_edge && is_token_space(c)))
      out += '\\';
    out += c;
  }
  return out;
}

std::string filter_graph_quote_escape(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size() + 8);
  for (const char c : quoted) {
    if (c == '\0')
      continue;
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string quoted_filter_value(std::string_view value) {
  return filter_graph_quote_escape(filter_option_escape(value));
}

// The label a%:b becomes a\%:b, then a\\%\:b. An apostrophe becomes \' as an option value and
// \'\'' inside the graph's quotes.
std::string quoted_drawtext_text(std::string_view text) {
  return quoted_filter_value(drawtext_text_escape(text));
}

}  // namespace velkora
