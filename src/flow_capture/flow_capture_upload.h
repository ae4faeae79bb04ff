#pragma once

// One local video file put into a Flow Capture project as a multipart upload: sign in, start
// the upload, send the file in parts of 5 MiB (each to a presigned URL the service issues, with
// its Content-MD5), complete the upload and register the asset with the project. Each stage is
// reported as a "flow-capture-upload-progress" event; the page can cancel between parts, or
// while a part is sent, through the export-job registry.

#include <optional>
#include <string>
#include <tuple>

#include "common/json_record.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace velkora {

struct FcUploadRequest {
  std::string base_url;
  std::string api_id;
  std::string api_key;
  std::string file_path;
  std::optional<std::string> asset_name;  // the asset's file name, used as given
  std::optional<std::string> project_id;  // required after the login; sent untrimmed
  std::optional<std::string> job_id;      // the export job; without it no cancel reaches it

  static constexpr const char* kRecordName = "FcUploadRequest";
  static constexpr auto fields() {
    return std::tuple{field("baseUrl", &FcUploadRequest::base_url),
                      field("apiId", &FcUploadRequest::api_id),
                      field("apiKey", &FcUploadRequest::api_key),
                      field("filePath", &FcUploadRequest::file_path),
                      field("assetName", &FcUploadRequest::asset_name),
                      field("projectId", &FcUploadRequest::project_id),
                      field("jobId", &FcUploadRequest::job_id)};
  }
};

// The folder of the application data directory where the page renders a file for this upload
// alone. A cancelled upload deletes its file only when the file lies inside it.
inline constexpr const char* kFlowCaptureUploadFolder = "flow_capture_uploads";

// `request_json` is the JSON text of an FcUploadRequest. Answers the id of the new asset.
//
// Events, keys sorted: {step "authenticating", assetName, fileSize}, {step "initialising"},
// per part {step "uploading", partNumber, totalParts, bytesUploaded, totalBytes} (before the
// part is sent), {step "finalising", totalParts}, {step "processing", assetId}, {step
// "complete", assetId, totalBytes}.
//
// Throws CommandError with "Failed to parse Flow Capture upload request: {e}", "Couldn't stat
// upload file {filePath}: {e}", "Upload file is empty", "Auth: {login text}", "HTTP client init
// failed: {e}", "Flow Capture project_id is required — set it in the Settings modal.", "Init:
// {call text}", "Init response missing upload_id. Raw: {reply}", "Couldn't open file for
// streaming: {e}", "Read chunk {i} failed: {e}" (i from 0; "unexpected end of file" when the
// file holds fewer bytes than it did when examined, "file grew during upload" when more),
// "Part {n} init: {call text}", "Part {n} response missing presigned URL. Raw: {reply}", "S3 PUT
// part {n} failed: {e}", "S3 PUT part {n} succeeded but no ETag returned", "S3 PUT part {n}
// returned {status}: {body}", "Complete: {call text}", "Couldn't determine asset_id from
// init/complete responses. Complete raw: {reply}", "complete/upload: {call text}" or
// "cancelled". On cancel the file is deleted when it lies in kFlowCaptureUploadFolder, and the
// trace record "export"/"aborted_upload" {deletedTemp: filePath, or false when the file was
// left alone; jobId; partIndex: the parts already sent} is written.
std::string flow_capture_upload_file(AppHandle& app, const std::string& request_json);

void register_flow_capture_commands(CommandTable& table);

}  // namespace velkora
