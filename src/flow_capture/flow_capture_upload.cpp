#include "flow_capture/flow_capture_upload.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "common/command_error.h"
#include "common/crypto.h"
#include "common/number_text.h"
#include "common/path_names.h"
#include "common/text_codec.h"
#include "common/utf8.h"
#include "flow_capture/flow_capture_client.h"
#include "media/jobs/export_jobs.h"
#include "shell/trace.h"
#include "transfers/s3_put_parts.h"
#include "transfers/source_file.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPartSize = 5 << 20;
constexpr const char* kProgressEvent = "flow-capture-upload-progress";
constexpr const char* kContentType = "video/quicktime";
constexpr const char* kFallbackFileName = "multicam-export.mov";
constexpr auto kRequestTimeout = std::chrono::seconds(300);

void emit_step(AppHandle& app, const json& payload) {
  try {
    app.emit(kProgressEvent, payload);
  } catch (...) {
    // Progress is a courtesy to the page; the upload goes on without it.
  }
}

// The asset's file name: `assetName` as given (an empty one too), else the path's last
// component.
std::string resolved_file_name(const FcUploadRequest& request) {
  if (request.asset_name)
    return *request.asset_name;
  if (const auto name = path_file_name(request.file_path))
    return std::string(*name);
  return kFallbackFileName;
}

// The file name's last component without its extension (".mov" has none, "a." loses just its
// dot); a name without a last component ("", "..") is kept whole.
std::string batch_name_of(const std::string& file_name) {
  const auto last = path_file_name(file_name);
  if (!last)
    return file_name;
  const auto extension = name_extension(*last);
  if (!extension)
    return std::string(*last);
  return std::string(last->substr(0, last->size() - extension->size() - 1));
}

// The file itself when it is a regular file inside the upload folder of the application data
// directory, both resolved through symbolic links; none otherwise. The page hands over the
// path, so the path alone must never decide that the core deletes a user's file.
std::optional<fs::path> rendered_upload_file(const AppHandle& app, const std::string& file_path) {
  if (file_path.find('\0') != std::string::npos)
    return std::nullopt;
  std::error_code ec;
  fs::path folder;
  try {
    folder = fs::canonical(app.app_data_dir() / kFlowCaptureUploadFolder, ec);
  } catch (const std::exception&) {
    return std::nullopt;  // no data folder, so no upload folder
  }
  if (ec)
    return std::nullopt;
  const fs::path target = fs::canonical(file_path, ec);
  if (ec || !fs::is_regular_file(target, ec))
    return std::nullopt;
  const auto [in_folder, in_target] =
      std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
  if (in_folder != folder.end() || in_target == target.end())
    return std::nullopt;
  return target;
}

// Ends a cancelled upload at part `index` (as it starts, or while it is sent): removes its rendered
// file (see above), writes the trace record and fails with "cancelled", which is how the page knows
// a cancel.
[[noreturn]] void abandon_upload(AppHandle& app, const FcUploadRequest& request, uint32_t index) {
  json deleted = false;
  if (const auto file = rendered_upload_file(app, request.file_path)) {
    std::error_code ec;
    if (fs::remove(*file, ec))
      deleted = request.file_path;
  }
  core_trace(
      "export", "aborted_upload",
      json{{"deletedTemp", deleted}, {"jobId", request.job_id.value_or("")}, {"partIndex", index}});
  throw CommandError("cancelled");
}

// One of the upload's JSON calls; its failure text goes after `prefix`.
std::string call(HttpClient& client, const FcUploadRequest& request, const std::string& token,
                 std::string_view path, const json& payload, const std::string& prefix) {
  try {
    return fc_post_json(client, request.base_url, token, path, payload);
  } catch (const FlowCaptureError& e) {
    throw CommandError(prefix + e.what());
  }
}

// The first read of a part: how many of the `length` bytes from `offset` the file holds, and
// their MD5 (the part's Content-MD5). The send reads them from the file again.
std::pair<uint64_t, Md5Digest> part_digest(const SourceFile& file, uint64_t offset,
                                           uint64_t length) {
  std::vector<char> buffer(std::min<uint64_t>(length, 1 << 20));
  Md5 md5;
  uint64_t got = 0;
  while (got < length) {
    const size_t n =
        file.read_at(offset + got, buffer.data(), std::min<uint64_t>(buffer.size(), length - got));
    if (n == 0)
      break;
    md5.update(std::string_view(buffer.data(), n));
    got += n;
  }
  return {got, md5.finish()};
}

// PUTs one part, `length` bytes of `file` from `offset`, to its presigned URL with its
// Content-MD5 and nothing of the service's, and answers its ETag.
std::string put_part(HttpClient& client, const std::string& url, const std::string& md5,
                     const SourceFile& file, uint64_t offset, uint64_t length,
                     const std::string& label, std::function<bool()> cancelled) {
  const HttpRequest put{
      .url = url,
      .headers = {{"Content-MD5", md5}},
      .method = HttpMethod::Put,
      .body = file_part_body(file, offset, length),
      .cancelled = std::move(cancelled),
  };
  S3PartAnswer answer;
  try {
    answer = s3_send_part(client, put);
  } catch (const HttpError& e) {
    throw CommandError("S3 PUT part " + label + " failed: " + e.what());
  }
  if (!answer.head.success()) {
    throw CommandError("S3 PUT part " + label + " returned " +
                       http_status_text(answer.head.status, answer.head.reason) + ": " +
                       answer.refusal);
  }
  if (answer.etag.empty())
    throw CommandError("S3 PUT part " + label + " succeeded but no ETag returned");
  return std::move(answer.etag);
}

}  // namespace

std::string flow_capture_upload_file(AppHandle& app, const std::string& request_json) {
  FcUploadRequest request;
  try {
    request = read_json_text<FcUploadRequest>(request_json);
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("Failed to parse Flow Capture upload request: ") + e.what());
  }
  CancelFlag cancel;
  if (request.job_id)
    cancel = register_export_job(*request.job_id);
  const ExportJobGuard guard(request.job_id);

  uint64_t size = 0;
  try {
    if (request.file_path.find('\0') != std::string::npos)
      throw SourceFileError("file name contains a NUL byte");
    size = file_size_at(request.file_path);
  } catch (const SourceFileError& e) {
    throw CommandError("Couldn't stat upload file " + shown_path(request.file_path) + ": " +
                       e.what());
  }
  if (size == 0)
    throw CommandError("Upload file is empty");
  const std::string file_name = resolved_file_name(request);
  emit_step(app, json{{"step", "authenticating"}, {"fileSize", size}, {"assetName", file_name}});

  std::string token;
  try {
    token = fc_authenticate_internal(request.base_url, request.api_id, request.api_key);
  } catch (const FlowCaptureError& e) {
    throw CommandError(std::string("Auth: ") + e.what());
  }
  std::optional<HttpClient> client;
  try {
    client.emplace(HttpClientOptions{.total_timeout = kRequestTimeout});
  } catch (const HttpError& e) {
    throw CommandError(std::string("HTTP client init failed: ") + e.what());
  }
  emit_step(app, json{{"step", "initialising"}});

  const std::string project_id = request.project_id.value_or("");
  if (trim_unicode_whitespace(project_id).empty())
    throw CommandError("Flow Capture project_id is required \u2014 set it in the Settings modal.");
  const auto part_count = static_cast<uint32_t>(
      std::max<uint64_t>(1, size / kPartSize + (size % kPartSize == 0 ? 0 : 1)));
  const std::string batch_name = batch_name_of(file_name);

  const std::string init_reply = call(*client, request, token, "/upload/asset/init",
                                      json{{"project_id", project_id},
                                           {"filename", file_name},
                                           {"file_size", size},
                                           {"content_type", kContentType},
                                           {"part_count", part_count},
                                           {"batch_name", batch_name}},
                                      "Init: ");
  const std::optional<std::string> upload_id = fc_data_str(init_reply, {"upload_id", "uploadId"});
  if (!upload_id)
    throw CommandError("Init response missing upload_id. Raw: " + init_reply);
  const std::string key = fc_data_str(init_reply, {"key"}).value_or("");
  const std::optional<std::string> init_asset_id = fc_data_str(init_reply, {"asset_id", "assetId"});

  std::optional<SourceFile> file;
  try {
    file.emplace(request.file_path);
  } catch (const SourceFileError& e) {
    throw CommandError(std::string("Couldn't open file for streaming: ") + e.what());
  }
  std::vector<S3PartEtag> parts;
  parts.reserve(part_count);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < part_count; ++i) {
    const uint32_t n = i + 1;
    const std::string label = int_text(n);
    if (cancel && cancel->load(std::memory_order_acquire))
      abandon_upload(app, request, i);

    const uint64_t start = offset;
    uint64_t got = 0;
    Md5Digest digest{};
    try {
      std::tie(got, digest) = part_digest(*file, start, kPartSize);
    } catch (const SourceFileError& e) {
      throw CommandError("Read chunk " + int_text(i) + " failed: " + e.what());
    }
    offset += got;
    // The service was told the size examined at the start: a part cut short, or a file that
    // changed since, would be stored as a different asset than the one announced.
    const bool last = n == part_count;
    if ((!last && got < kPartSize) || (last && offset < size))
      throw CommandError("Read chunk " + int_text(i) + " failed: unexpected end of file");
    if (last && offset > size)
      throw CommandError("Read chunk " + int_text(i) + " failed: file grew during upload");
    const std::string md5 = base64_encode(digest);

    emit_step(app, json{{"step", "uploading"},
                        {"partNumber", n},
                        {"totalParts", part_count},
                        {"bytesUploaded", uint64_t{i} * kPartSize},
                        {"totalBytes", size}});
    const std::string part_reply = call(
        *client, request, token, "/upload/asset/part",
        json{{"upload_id", *upload_id}, {"key", key}, {"part_number", n}, {"content_md5", md5}},
        "Part " + label + " init: ");
    const std::optional<std::string> url = fc_data_str(
        part_reply, {"presigned_url", "presignedUrl", "url", "upload_url", "uploadUrl"});
    if (!url)
      throw CommandError("Part " + label + " response missing presigned URL. Raw: " + part_reply);
    // A cancel ends the part's PUT at once, also while the store reads nothing.
    const auto cancelled = [&cancel] { return cancel && cancel->load(std::memory_order_acquire); };
    try {
      parts.push_back({n, put_part(*client, *url, md5, *file, start, got, label, cancelled)});
    } catch (const SourceFileError& e) {
      throw CommandError("Read chunk " + int_text(i) + " failed: " + e.what());
    } catch (const CommandError&) {
      if (cancelled())
        abandon_upload(app, request, i);
      throw;
    }
  }
  file.reset();
  emit_step(app, json{{"step", "finalising"}, {"totalParts", part_count}});

  json etags = json::array();
  json part_list = json::array();
  for (const S3PartEtag& part : parts) {
    etags.push_back(part.etag);
    part_list.push_back(json{{"etag", part.etag}, {"part_number", part.part_number}});
  }
  const std::string complete_reply = call(*client, request, token, "/upload/asset/complete",
                                          json{{"upload_id", *upload_id},
                                               {"key", key},
                                               {"etags", etags},
                                               {"parts", part_list},
                                               {"filename", file_name},
                                               {"project_id", project_id},
                                               {"batch_name", batch_name}},
                                          "Complete: ");
  std::optional<std::string> asset_id = fc_data_str(complete_reply, {"asset_id", "assetId"});
  if (!asset_id)
    asset_id = init_asset_id;
  if (!asset_id) {
    throw CommandError("Couldn't determine asset_id from init/complete responses. Complete raw: " +
                       complete_reply);
  }
  emit_step(app, json{{"step", "processing"}, {"assetId", *asset_id}});

  call(*client, request, token, "/complete/upload",
       json{{"project_id", project_id},
            {"batch_name", batch_name},
            {"keys", key.empty() ? json::array() : json::array({key})},
            {"asset_id", *asset_id}},
       "complete/upload: ");
  emit_step(app, json{{"step", "complete"}, {"assetId", *asset_id}, {"totalBytes", size}});
  return *asset_id;
}

void register_flow_capture_commands(CommandTable& table) {
  table.add("flow_capture_authenticate", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto request = args.get<std::string>("request");
    return Answer::of(json(flow_capture_authenticate(request)));
  });
  table.add("flow_capture_upload_file", CommandKind::Async,
            [](const Args& args, CommandContext& ctx) {
              const auto request = args.get<std::string>("request");
              return Answer::of(json(flow_capture_upload_file(ctx.app, request)));
            });
}

}  // namespace velkora
