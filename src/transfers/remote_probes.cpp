#include "transfers/remote_probes.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

#include "common/command_error.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/number_text.h"

namespace velkora {

namespace {

using Clock = std::chrono::steady_clock;

// The headers that the first-byte probe reports, in the order it writes them.
constexpr const char* kProbedHeaders[] = {
    "content-type",  "content-length", "accept-ranges",    "content-range", "etag",
    "last-modified", "cache-control",  "content-encoding", "server",
};

// Room kept ahead for a range's body: what the server announces, within reason.
constexpr uint64_t kMostReservedBody = 64 << 20;

bool printable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string elapsed_ms(Clock::time_point since) {
  return int_text(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// "[tag] text" on standard error in one write, so lines of concurrent probes never mix.
void diagnostic(std::string_view tag, std::string_view text) {
  log_info(tag, text);
}

// "416 Range Not Satisfiable"; "299 ?" for a code without a standard reason.
std::string code_and_standard_reason(long status) {
  std::string text = http_status_text(status);
  if (text == int_text(status))
    text += " ?";
  return text;
}

void append_bytes(Bytes& out, std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  out.insert(out.end(), data, data + bytes.size());
}

}  // namespace

Bytes range_fetch_remote(const std::string& url, uint64_t start, uint64_t end_inclusive) {
  if (end_inclusive < start)
    throw CommandError("Invalid range: " + int_text(start) + "-" + int_text(end_inclusive));
  const std::string range = "bytes=" + int_text(start) + "-" + int_text(end_inclusive);
  const Clock::time_point started = Clock::now();

  // A server that ignores Range answers the whole object: no answer is read past the range's
  // length, whatever its status or its declared length.
  const uint64_t span = end_inclusive - start;
  const uint64_t wanted = span == std::numeric_limits<uint64_t>::max() ? span : span + 1;
  long status = 0;
  size_t prefix = 0;  // the length and the Content-Range text ahead of the body
  Bytes answer;
  const auto on_head = [&](const HttpResponseHead& head) {
    status = head.status;
    if (status != 200 && status != 206)
      return false;
    std::string_view content_range = head.header("content-range").value_or("");
    if (!printable_header_value(content_range))
      content_range = {};
    answer.reserve(8 + content_range.size() +
                   std::min({head.content_length.value_or(0), wanted, kMostReservedBody}));
    const uint64_t length = content_range.size();
    for (int i = 0; i < 8; ++i)
      answer.push_back(static_cast<uint8_t>(length >> (8 * i)));
    append_bytes(answer, content_range);
    prefix = answer.size();
    return true;
  };
  const auto on_data = [&](std::string_view piece) {
    const uint64_t room = wanted - (answer.size() - prefix);
    if (piece.size() > room) {
      append_bytes(answer, piece.substr(0, static_cast<size_t>(room)));
      return false;
    }
    append_bytes(answer, piece);
    return true;
  };

  try {
    const HttpRequest request{.url = url, .range = std::pair{start, end_inclusive}};
    shared_http_client::CLIENT->send(request, on_head, on_data);
  } catch (const HttpError& e) {
    if (e.stage == HttpError::Stage::Body)
      throw CommandError(std::string("read body: ") + e.what());
    diagnostic("range_fetch_remote",
               "\u2717 " + range + " after " + elapsed_ms(started) + "ms: " + e.what());
    throw CommandError("GET " + url_for_message(url) + " " + range + ": " + e.what());
  }
  if (status != 200 && status != 206) {
    throw CommandError("Range fetch failed: " + code_and_standard_reason(status) +
                       " (Range: " + range + ")");
  }
  diagnostic("range_fetch", int_text(status) + " " + range + " \u2192 " +
                                int_text((answer.size() - prefix) / 1024) + "KB in " +
                                elapsed_ms(started) + "ms");
  return answer;
}

ordered_json head_fetch_remote(const std::string& url) {
  const Clock::time_point started = Clock::now();
  std::optional<ordered_json> answer;
  const auto on_head = [&](const HttpResponseHead& head) {
    ordered_json out = ordered_json::object();
    out["status"] = int_text(head.status);
    for (const char* name : kProbedHeaders) {
      const std::optional<std::string_view> value = head.header(name);
      if (value && printable_header_value(*value))
        out[name] = std::string(*value);
    }
    out["headMs"] = elapsed_ms(started);
    answer = std::move(out);
    return true;  // the rest of the body is read and dropped, so the connection can be reused
  };
  try {
    const HttpRequest request{.url = url, .range = std::pair<uint64_t, uint64_t>{0, 0}};
    shared_http_client::CLIENT->send(request, on_head, [](std::string_view) { return true; });
  } catch (const HttpError& e) {
    // A body that breaks off after the head changes nothing of the answer.
    if (!answer)
      throw CommandError("GET " + url_for_message(url) + " (range diag): " + e.what());
  }
  return *answer;
}

void register_remote_probe_commands(CommandTable& table) {
  table.add("range_fetch_remote", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto url = args.get<std::string>("url");
    const auto start = args.get<uint64_t>("start");
    const auto end_inclusive = args.get<uint64_t>("endInclusive");
    return Answer::raw(range_fetch_remote(url, start, end_inclusive));
  });
  table.add("head_fetch_remote", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto url = args.get<std::string>("url");
    return Answer::of(head_fetch_remote(url));
  });
}

}  // namespace velkora
