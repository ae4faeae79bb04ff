#include "transfers/upload_file.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/command_error.h"
#include "common/http_client.h"
#include "media/jobs/export_jobs.h"
#include "transfers/source_file.h"

namespace velkora {

namespace {

// How often progress moves and the cancel flag is read.
constexpr size_t kPieceSize = 2 << 20;
// A refusal's body is quoted up to this many bytes of text.
constexpr size_t kQuotedBodyBytes = 500;
// What is read of a refusal's body: ample for 500 bytes of text in any character set, and a
// server cannot make the command hold more.
constexpr uint64_t kRefusalBodyKept = 64 << 10;

constexpr const char* kProgressEvent = "velkora-upload-progress";

void emit_progress(AppHandle& app, const std::string& progress_id, uint64_t loaded,
                   uint64_t total) {
  try {
    app.emit(kProgressEvent,
             json{{"loaded", loaded}, {"progressId", progress_id}, {"total", total}});
  } catch (...) {
    // Progress is a courtesy to the page; the upload goes on without it.
  }
}

// The request body: the file, in pieces of 2 MiB. The cancel flag is read as a piece begins
// and its event goes out once the HTTP client has all of it. The client asks for the bytes of a
// piece in its own smaller steps, read from the file straight into its buffer; it asks at
// increasing offsets, and from 0 again when it has to send the body anew.
class UploadBody {
 public:
  UploadBody(SourceFile file, AppHandle& app, std::string progress_id, CancelFlag cancel,
             uint64_t total)
      : file_(std::move(file)),
        app_(app),
        progress_id_(std::move(progress_id)),
        cancel_(std::move(cancel)),
        total_(total) {}

  size_t read(uint64_t offset, char* out, size_t size) {
    if (offset < piece_start_ || offset >= piece_end_)
      begin_piece(offset);
    const size_t n = file_.read_at(
        offset, out, static_cast<size_t>(std::min<uint64_t>(size, piece_end_ - offset)));
    // The length went out with the head: a file that ends early would leave the server waiting
    // for the rest, and one that grew would be stored cut short as if whole.
    if (n == 0)
      throw std::runtime_error("unexpected end of file");
    if (offset + n == total_ && file_.size() > total_)
      throw std::runtime_error("file grew during upload");
    if (offset + n == piece_end_)
      emit_progress(app_, progress_id_, piece_end_, total_);
    return n;
  }

 private:
  void begin_piece(uint64_t offset) {
    if (cancel_->load(std::memory_order_acquire))
      throw std::runtime_error("upload cancelled");
    piece_start_ = offset;
    piece_end_ = offset + std::min<uint64_t>(kPieceSize, total_ - offset);
  }

  SourceFile file_;
  AppHandle& app_;
  std::string progress_id_;
  CancelFlag cancel_;
  uint64_t total_;
  uint64_t piece_start_ = 0;
  uint64_t piece_end_ = 0;
};

// The first bytes of `text` (well-formed UTF-8), at most `limit`, never ending inside a
// character.
std::string_view cut_at_character(std::string_view text, size_t limit) {
  if (text.size() <= limit)
    return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

}  // namespace

void velkora_upload_file(AppHandle& app, const UploadFileArgs& args) {
  uint64_t total = 0;
  try {
    total = file_size_at(args.src_path);
  } catch (const SourceFileError& e) {
    throw CommandError("stat " + args.src_path + ": " + e.what());
  }
  if (total == 0)
    throw CommandError("File " + args.src_path + " is empty");
  std::optional<SourceFile> file;
  try {
    file.emplace(args.src_path);
  } catch (const SourceFileError& e) {
    throw CommandError("open " + args.src_path + ": " + e.what());
  }

  const CancelFlag cancel = register_export_job(args.progress_id);
  const ExportJobGuard guard(args.progress_id);
  auto body = std::make_shared<UploadBody>(std::move(*file), app, args.progress_id, cancel, total);

  HttpRequest request{
      .url = args.upload_url,
      .headers = {{"Content-Type", args.content_type.value_or("application/octet-stream")}},
      .method = HttpMethod::Put,
      .body = HttpBody{.length = total,
                       .read = [body](uint64_t offset, char* out,
                                      size_t size) { return body->read(offset, out, size); }},
      .carries_credentials = args.authorization.has_value(),
      // Also while the server reads nothing and the body waits to be asked for.
      .cancelled = [cancel] { return cancel->load(std::memory_order_acquire); },
  };
  if (args.authorization)
    request.headers.emplace_back("Authorization", *args.authorization);

  std::optional<HttpClient> client;
  try {
    client.emplace(HttpClientOptions{.total_timeout = std::chrono::seconds(3600)});
  } catch (const HttpError& e) {
    throw CommandError(std::string("HTTP client init: ") + e.what());
  }

  HttpResponse response;
  try {
    response = client->fetch(request, kRefusalBodyKept,
                             [](const HttpResponseHead& head) { return !head.success(); });
  } catch (const HttpError& e) {
    // A refusal whose body broke off is still the server's answer, quoted without a body.
    if (e.stage == HttpError::Stage::Body && e.head && !e.head->success()) {
      response.head = *e.head;
      response.body.clear();
    } else if (cancel->load(std::memory_order_acquire)) {
      throw CommandError("cancelled");
    } else {
      throw CommandError("PUT " + url_for_message(args.upload_url) + " failed: " + e.what());
    }
  } catch (const std::exception& e) {
    // The body's own failures: cancelled, unreadable, or changed in size.
    if (cancel->load(std::memory_order_acquire))
      throw CommandError("cancelled");
    throw CommandError("PUT " + url_for_message(args.upload_url) + " failed: " + e.what());
  }

  if (response.head.success()) {
    emit_progress(app, args.progress_id, total, total);
    return;
  }
  const std::string text = http_response_text(response.head, response.body);
  throw CommandError("PUT returned " +
                     http_status_text(response.head.status, response.head.reason) + ": " +
                     std::string(cut_at_character(text, kQuotedBodyBytes)));
}

void register_upload_file_commands(CommandTable& table) {
  table.add("velkora_upload_file", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    UploadFileArgs upload;
    upload.src_path = args.get<std::string>("srcPath");
    upload.upload_url = args.get<std::string>("uploadUrl");
    upload.content_type = args.get<std::optional<std::string>>("contentType");
    upload.progress_id = args.get<std::string>("progressId");
    upload.authorization = args.get<std::optional<std::string>>("authorization");
    velkora_upload_file(ctx.app, upload);
    return Answer::null();
  });
}

}  // namespace velkora
