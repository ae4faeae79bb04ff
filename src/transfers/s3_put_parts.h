#pragma once

// The parts of a multipart upload that the platform opened on its object store: each part of
// the local file PUT to its own presigned URL, one after another, and the ETags collected for
// the page to complete the upload with.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/http_client.h"
#include "common/json_record.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "transfers/source_file.h"

namespace velkora {

struct S3PartUrl {
  uint32_t part_number = 0;  // counts from 1
  std::string url;

  static constexpr const char* kRecordName = "S3PartUrl";
  static constexpr auto fields() {
    return std::tuple{field("partNumber", &S3PartUrl::part_number), field("url", &S3PartUrl::url)};
  }
};

struct S3PutPartsRequest {
  std::string src_path;
  std::vector<S3PartUrl> parts;  // sent in this order
  uint64_t part_size = 0;        // every part but possibly the last
  std::string progress_id;

  static constexpr const char* kRecordName = "S3PutPartsRequest";
  static constexpr auto fields() {
    return std::tuple{field("srcPath", &S3PutPartsRequest::src_path),
                      field("parts", &S3PutPartsRequest::parts),
                      field("partSize", &S3PutPartsRequest::part_size),
                      field("progressId", &S3PutPartsRequest::progress_id)};
  }
};

struct S3PartEtag {
  uint32_t part_number = 0;
  std::string etag;  // without the double quotes at its ends
};

// The answer to one part's PUT.
struct S3PartAnswer {
  HttpResponseHead head;
  // For a status outside 200–299: the reply body as text (empty when it broke off).
  std::string refusal;
  // For a success: the ETag without the double quotes at its ends; empty when the answer has
  // none, or one that is not tab and printable ASCII only.
  std::string etag;
};

// Sends one part's PUT; the body of a success is not read. Throws HttpError when no answer came.
S3PartAnswer s3_send_part(HttpClient& client, const HttpRequest& put);

// A part's body: `length` bytes of `file` from `offset`, read from the file as they are sent,
// so that a part of any size takes no more memory than a small one. A file that ends before
// them fails the request; one that cannot be read throws SourceFileError out of the fetch.
HttpBody file_part_body(const SourceFile& file, uint64_t offset, uint64_t length);

// Sends part n (bytes from (n − 1) × partSize, at most partSize of them) to its URL with no
// header but Content-Length, for each part in the listed order, and answers the ETags in that
// order. After each part emits "variant-upload-progress" {id, partNumber, pct, totalParts}.
//
// Throws CommandError with "bad s3_put_parts request: {e}", "part_size must be > 0", "open
// {srcPath}: {e}", "seek part {n}: {e}" (also "invalid part number" for 0 and "offset
// overflow"), "read part {n}: {e}", "PUT part {n} failed: {e}", "PUT part {n} succeeded but no
// ETag" or "PUT part {n} returned {status}: {body}". Each part is streamed from the file with
// the length the file had for it when the part began.
std::vector<S3PartEtag> s3_put_parts(AppHandle& app, const std::string& request_json);

void register_s3_put_parts_commands(CommandTable& table);

}  // namespace velkora
