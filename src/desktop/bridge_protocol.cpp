/*
 * Translates between the HTTP view of a page request and the dispatcher's types: who may call,
 * which command the path names, what the body holds, and how the answer is labelled. The functions
 * keep no state, and malformed input yields nullopt, false or a raw payload.
 */
#include "desktop/bridge_protocol.h"

#include "common/text_codec.h"

namespace velkora::desktop {

bool is_page_url(std::string_view url) {
  // The page origin followed by its path: "app://localhost.evil/" does not qualify.
  return url.size() > kPageOrigin.size() && url.starts_with(kPageOrigin) &&
         url[kPageOrigin.size()] == '/';
}

bool bridge_caller_allowed(std::string_view top_frame_uri, std::optional<std::string_view> origin) {
  return origin && *origin == kPageOrigin && is_page_url(top_frame_uri);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so index 2 is already past the end.
    if (i + 2 >= text.size())
      return std::nullopt;
    const int hi = hex_digit_value(text[i + 1]);
    const int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0')
      return std::nullopt;
    out += c;
    // Skips the two digits; the loop steps over the percent sign. Output is not decoded again, so
    // "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

std::optional<std::string> command_name_from_path(std::string_view path) {
  // One slash is removed, so "/" has no name and "//a" names "/a".
  if (path.starts_with('/'))
    path.remove_prefix(1);
  if (path.empty())
    return std::nullopt;
  return percent_decode(path);
}

Payload read_payload(std::string body, std::optional<std::string_view> content_type) {
  const auto raw = [&] { return Payload(Bytes(body.begin(), body.end())); };
  // A prefix match, so a type followed by parameters counts too.
  if (content_type && ascii_istarts_with(*content_type, "application/octet-stream"))
    return raw();
  // With exceptions turned off, a parse error gives a discarded value. An empty body takes that
  // path and becomes an empty byte payload.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded())
    return raw();
  return value;
}

bool accepts_held_answer(std::optional<std::string_view> accept) {
  if (!accept)
    return false;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    item = item.substr(0, item.find(';'));
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (ascii_iequals(item, kHeldAnswerContentType))
      return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

int answer_status(const Answer& answer) {
  return answer.kind == Answer::Kind::Failure ? 400 : 200;
}

std::string_view answer_content_type(const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::Json:
      return "application/json";
    case Answer::Kind::Bytes:
      return "application/octet-stream";
    case Answer::Kind::Failure:
      break;
  }
  return "text/plain; charset=utf-8";
}

}  // namespace velkora::desktop
