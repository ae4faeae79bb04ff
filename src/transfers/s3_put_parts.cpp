/*
 * Uploads the listed parts of one local file, each with its own PUT, and collects an ETag for
 * each. For each part the loop works out a byte range, wraps it in a body that reads the file on
 * demand, sends it, and turns a failure into a CommandError that carries the part number. One
 * client and one open file serve the whole list, and the file must outlive the requests because a
 * body holds only a reference to it. The first failure ends the run, and the ETags gathered until
 * then are not returned.
 */
#include "transfers/s3_put_parts.h"

#include <algorithm>
#include <optional>

#include "common/command_error.h"
#include "common/http_client.h"
#include "common/number_text.h"
#include "common/run_settings.h"
#include "transfers/source_file.h"

namespace velkora {

namespace {

// The ETag as the page hands it back to the store: the header's first value when it is tab
// and printable ASCII only, with every double quote at its two ends removed; empty otherwise.
std::string part_etag(const HttpResponseHead& head) {
  const std::optional<std::string_view> value = head.header("etag");
  if (!value)
    return {};
  // One unprintable byte discards the whole value, which s3_put_parts then reports as a missing
  // ETag.
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E))
      return {};
  }
  // Only quotes at the two ends go: "abc" in quotes becomes abc, while a weak W/"abc" loses just
  // its last quote, because it starts with W.
  std::string_view etag = *value;
  while (etag.starts_with('"'))
    etag.remove_prefix(1);
  while (etag.ends_with('"'))
    etag.remove_suffix(1);
  return std::string(etag);
}

struct PartRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Where part `n` lies: from (n − 1) × part_size, at most part_size bytes, fewer at the end of
// the file, none from beyond it.
PartRange part_range(const SourceFile& file, uint32_t n, uint64_t part_size) {
  const std::string label = int_text(n);
  if (n == 0)
    throw CommandError("seek part 0: invalid part number");
  // n is at least 1 here, so n - 1 cannot wrap; the product still can, as part_size comes from the
  // request. Part 3 of 5 MiB parts starts at 10 MiB.
  const std::optional<uint64_t> offset = checked_mul<uint64_t>(n - 1, part_size);
  if (!offset)
    throw CommandError("seek part " + label + ": offset overflow");
  try {
    const uint64_t size = file.size();
    // The comparison comes first so that size - offset cannot wrap. With a 12 MiB file and 5 MiB
    // parts, part 3 gets the last 2 MiB and part 4 gets length 0, which is still sent as an empty
    // PUT.
    return {*offset, *offset >= size ? 0 : std::min(part_size, size - *offset)};
  } catch (const SourceFileError& e) {
    throw CommandError("read part " + label + ": " + e.what());
  }
}

}  // namespace

HttpBody file_part_body(const SourceFile& file, uint64_t offset, uint64_t length) {
  return HttpBody{.length = length,
                  .read = [&file, offset, length](uint64_t at, char* out, size_t size) {
                    // `at` counts from the start of the part and must not exceed `length`, or the
                    // subtraction wraps. The minimum keeps a read from running into the next part:
                    // at 90 of a 100-byte part, a 64-byte buffer gets at most 10 bytes.
                    return file.read_at(offset + at, out, std::min<uint64_t>(size, length - at));
                  }};
}

S3PartAnswer s3_send_part(HttpClient& client, const HttpRequest& put) {
  S3PartAnswer answer;
  HttpResponse response;
  try {
    response = client.fetch(put, run_settings().refusal_body_bytes,
                            [](const HttpResponseHead& head) { return !head.success(); });
  } catch (const HttpError& e) {
    // A refusal whose body broke off is quoted without its body.
    if (!(e.stage == HttpError::Stage::Body && e.head && !e.head->success()))
      throw;
    // The status alone is enough for the caller to report the refusal; `refusal` stays empty.
    answer.head = *e.head;
    return answer;
  }
  // The head is moved out here, so the lines below must read answer.head and not response.head.
  answer.head = std::move(response.head);
  if (answer.head.success())
    answer.etag = part_etag(answer.head);
  else
    answer.refusal = http_response_text(answer.head, response.body);
  return answer;
}

std::vector<S3PartEtag> s3_put_parts(AppHandle& app, const std::string& request_json) {
  S3PutPartsRequest request;
  try {
    request = read_json_text<S3PutPartsRequest>(request_json);
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("bad s3_put_parts request: ") + e.what());
  }
  // A zero size would give each part offset 0 and length 0, so empty parts would be uploaded in
  // place of the file.
  if (request.part_size == 0)
    throw CommandError("part_size must be > 0");

  // The optional lets the client be built inside the try, for an error text of its own, and still
  // live through the loop; the file below is handled the same way.
  std::optional<HttpClient> client;
  try {
    client.emplace();
  } catch (const HttpError& e) {
    throw CommandError(std::string("HTTP client init: ") + e.what());
  }
  std::optional<SourceFile> file;
  try {
    file.emplace(request.src_path);
  } catch (const SourceFileError& e) {
    throw CommandError("open " + request.src_path + ": " + e.what());
  }

  std::vector<S3PartEtag> etags;
  etags.reserve(request.parts.size());
  const size_t count = request.parts.size();
  for (size_t i = 0; i < count; ++i) {
    const S3PartUrl& part = request.parts[i];
    const uint32_t n = part.part_number;
    const std::string label = int_text(n);
    const PartRange range = part_range(*file, n, request.part_size);
    const HttpRequest put{
        .url = part.url,
        .method = HttpMethod::Put,
        .body = file_part_body(*file, range.offset, range.length),
    };

    S3PartAnswer answer;
    try {
      answer = s3_send_part(*client, put);
    } catch (const HttpError& e) {
      throw CommandError("PUT part " + label + " failed: " + e.what());
    } catch (const SourceFileError& e) {
      // The body's read callback runs inside the send, so a failing disk read surfaces here and
      // not as an HttpError.
      throw CommandError("read part " + label + ": " + e.what());
    }
    if (!answer.head.success()) {
      throw CommandError("PUT part " + label + " returned " +
                         http_status_text(answer.head.status, answer.head.reason) + ": " +
                         answer.refusal);
    }
    std::string etag = std::move(answer.etag);
    if (etag.empty())
      throw CommandError("PUT part " + label + " succeeded but no ETag");
    etags.push_back({n, std::move(etag)});
    try {
      // The percentage follows the position in the list, not the part number: the first of four
      // parts reports 25 even if its number is 7.
      app.emit("variant-upload-progress",
               json{{"id", request.progress_id},
                    {"partNumber", n},
                    {"pct", static_cast<double>(i + 1) / static_cast<double>(count) * 100.0},
                    {"totalParts", count}});
    } catch (...) {
      // Progress is a courtesy to the page; the parts go on without it.
    }
  }
  return etags;
}

void register_s3_put_parts_commands(CommandTable& table) {
  table.add("s3_put_parts", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto request = args.get<std::string>("request");
    // Starting from an explicit array makes an empty parts list answer [] and not null.
    ordered_json answer = ordered_json::array();
    for (const S3PartEtag& part : s3_put_parts(ctx.app, request))
      answer.push_back(ordered_json{{"partNumber", part.part_number}, {"etag", part.etag}});
    return Answer::of(answer);
  });
}

}  // namespace velkora
