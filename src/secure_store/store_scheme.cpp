/*
 * Answers requests for stored downloads with decrypted content, whole or as one byte range. serve
 * turns the URI into a file id, finds the content and its record, checks that the record's user is
 * the current one, and only then opens the content and settles the range. The body is not read at
 * that point: the response carries a ContentReader that decrypts piece by piece as it is pulled.
 * Failures before the response exists become a status code, while later ones are thrown from the
 * read.
 */
#include "secure_store/store_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/fd_io.h"
#include "common/number_text.h"
#include "common/process.h"
#include "common/url_encoding.h"
#include "common/utf8.h"
#include "secure_store/store_format.h"

namespace velkora::secure_store {
namespace {

namespace fs = std::filesystem;

UriSchemeResponse error_response(int status) {
  return UriSchemeResponse{status, {}, {}, std::nullopt};
}

// start and end count content bytes, without the IV, and mean something only for Partial.
struct ByteRange {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
};

// An unsigned decimal number, one leading '+' allowed.
std::optional<uint64_t> range_number(std::string_view field) {
  if (field.starts_with('+'))
    field.remove_prefix(1);
  return parse_integer_text<uint64_t>(field);
}

// A header value of visible ASCII, blanks and tabs only.
bool is_plain_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Lenient about everything but the meaning of a range: a field that is not a number reads as
// the start or the end of the content, and only the first two '-' fields count.
ByteRange decide_range(std::optional<std::string_view> header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (size == 0 || !header || !is_plain_header_value(*header) || !header->starts_with(kUnit))
    return {};
  std::string_view rest = *header;
  // A repeated unit is dropped too, so "bytes=bytes=5-9" reads as "5-9".
  while (rest.starts_with(kUnit))
    rest.remove_prefix(kUnit.size());
  const size_t dash = rest.find('-');
  const std::string_view first = rest.substr(0, dash);
  std::optional<std::string_view> second;
  if (dash != std::string_view::npos) {
    std::string_view after = rest.substr(dash + 1);
    // The field stops at the next '-': in "0-1,5-6" it is "1,5", which is no number, so the range
    // runs to the end.
    second = after.substr(0, after.find('-'));
  }
  const std::optional<uint64_t> last = second ? range_number(*second) : std::nullopt;
  if (first.empty() && last) {
    // "-N": the last N bytes; the last zero bytes are no bytes at all.
    if (*last == 0)
      return {ByteRange::Kind::Unsatisfiable};
    // For 1000 bytes, "-200" gives 800-999. A suffix longer than the content is cut to its size,
    // which keeps the subtraction from wrapping.
    return {ByteRange::Kind::Partial, size - std::min(*last, size), size - 1};
  }
  const uint64_t start = range_number(first).value_or(0);
  // For 1000 bytes, "900-5000" is cut to 900-999, while "1000-" starts past the last byte and is
  // unsatisfiable. size is not zero here, so size - 1 cannot wrap.
  const uint64_t end = std::min(last.value_or(size - 1), size - 1);
  if (start > end)
    return {ByteRange::Kind::Unsatisfiable};
  return {ByteRange::Kind::Partial, start, end};
}

// Reads `length` content bytes from `content_offset` on and decrypts them as they go.
class ContentReader {
 public:
  // A given cipher must already stand at content_offset, since it keeps its own position. Without
  // one, the content is read as version 1.
  ContentReader(UniqueFd fd, uint64_t header, uint64_t content_offset, uint64_t length,
                const FileKey& key, std::optional<ContentCipher> cipher)
      : fd_(std::move(fd)),
        header_(header),
        next_(content_offset),
        remaining_(length),
        key_(key),
        cipher_(std::move(cipher)) {}

  size_t read(char* out, size_t size) {
    if (remaining_ == 0 || size == 0)
      return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, remaining_));
    const ssize_t got = read_some_at(fd_.get(), out, want, header_ + next_);
    if (got < 0)
      throw std::runtime_error("read stored file: " + os_error_text(errno));
    // The length was promised from the file's size, so an early end is an error and not the end of
    // the body.
    if (got == 0)
      throw std::runtime_error("read stored file: it ended early");
    const auto n = static_cast<size_t>(got);
    if (cipher_)
      cipher_->apply(out, n);
    else
      xor_apply(out, n, key_, next_);
    // Advances by what was actually read, since a read may return less than asked. This keeps the
    // file position and the version 1 key position in step with the cipher.
    next_ += n;
    remaining_ -= n;
    return n;
  }

 private:
  UniqueFd fd_;
  uint64_t header_;
  uint64_t next_;
  uint64_t remaining_;
  FileKey key_;
  std::optional<ContentCipher> cipher_;
};

// Takes the mutex under which set_current_uid changes the user. With no user set, the answer is
// false.
bool held_by_owner(AppState& state, const std::string& owner) {
  std::lock_guard lock(state.mutex);
  return state.uid && *state.uid == owner;
}

UriSchemeResponse serve(const UriSchemeRequest& request, CommandContext& ctx) {
  const std::string file_id = file_id_from_uri(request.uri);
  if (!is_storable_file_id(file_id))
    return error_response(404);
  const fs::path store = storage_dir(ctx.app);
  const fs::path enc = enc_path(store, file_id);
  struct stat status;
  if (::stat(enc.c_str(), &status) != 0)
    return error_response(404);

  std::string record;
  if (read_file(meta_path(store, file_id), record) != 0)
    return error_response(500);
  DownloadMeta meta;
  try {
    meta = read_download_meta(record);
  } catch (const JsonReadError&) {
    return error_response(500);
  }
  // The owner is known only from the record, so this check follows its reading; the key is derived
  // and the content opened only afterwards.
  if (!held_by_owner(ctx.states.app, meta.uid))
    return error_response(403);

  const FileKey key = derive_key(meta.uid);
  UniqueFd fd(::open(enc.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return error_response(500);
  struct stat opened;
  // The size comes from the open descriptor, not the earlier stat, because a finishing download
  // may have renamed another file into place in between.
  const uint64_t file_length =
      ::fstat(fd.get(), &opened) == 0 ? static_cast<uint64_t>(opened.st_size) : 0;
  const bool v2 = meta.is_version_2();
  const uint64_t header = v2 ? kIvSize : 0;
  // A version 2 file of 1016 bytes holds 1000 of content. One shorter than its IV counts as empty
  // instead of wrapping around.
  const uint64_t size = file_length >= header ? file_length - header : 0;

  const ByteRange range = decide_range(request.header("Range"), size);
  if (range.kind == ByteRange::Kind::Unsatisfiable)
    return UriSchemeResponse{416, {{"Content-Range", "bytes */" + int_text(size)}}, {}, {}};
  // A version 2 file too short for its IV holds no content, and is no valid file either.
  if (v2 && file_length < kIvSize)
    return error_response(500);

  std::optional<ContentCipher> cipher;
  const uint64_t start = range.kind == ByteRange::Kind::Partial ? range.start : 0;
  // The end is inclusive: 800-999 is 200 bytes.
  const uint64_t length = range.kind == ByteRange::Kind::Partial ? range.end - start + 1 : size;
  if (v2) {
    ContentIv iv;
    if (!read_exact_at(fd.get(), 0, reinterpret_cast<char*>(iv.data()), iv.size()))
      return error_response(500);
    cipher.emplace(key, iv, start);
  }

  UriSchemeResponse response;
  response.headers = {{"Content-Type", "video/mp4"}, {"Accept-Ranges", "bytes"}};
  if (range.kind == ByteRange::Kind::Partial) {
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + int_text(start) + "-" +
                                                       int_text(range.end) + "/" + int_text(size));
  }
  response.headers.emplace_back("Content-Length", int_text(length));
  // The lambda shares ownership of the reader, so the reader and its descriptor outlive this call
  // for as long as the body is kept.
  auto reader =
      std::make_shared<ContentReader>(std::move(fd), header, start, length, key, std::move(cipher));
  response.streamed =
      StreamedBody{length, [reader](char* out, size_t size) { return reader->read(out, size); }};
  return response;
}

}  // namespace

std::string file_id_from_uri(std::string_view uri) {
  std::string text(uri);
  // Only the URL's own scheme and host go: the same letters later in the text are part of
  // the id (and then name no stored file).
  for (const std::string_view prefix : {"velkora://localhost/", "http://velkora.localhost/",
                                        "https://velkora.localhost/", "velkora://"}) {
    if (text.starts_with(prefix)) {
      text.erase(0, prefix.size());
      break;
    }
  }
  const size_t first = text.find_first_not_of('/');
  text.erase(0, first == std::string::npos ? text.size() : first);
  text.erase(text.find_last_not_of('/') + 1);
  // The query is cut before decoding, so an escaped question mark stays in the id: "a%3Fb?x=1"
  // gives "a?b". A "%2F" becomes a slash, which serve then refuses.
  if (const size_t query = text.find('?'); query != std::string::npos)
    text.erase(query);
  std::string decoded = percent_decode_keeping_invalid(text);
  // When decoding gives invalid UTF-8, the id is the text with its escapes left in.
  return utf8_valid(decoded) ? decoded : text;
}

// Covers the making of the response only; what ContentReader throws comes later, when the body is
// read.
UriSchemeResponse serve_encrypted_file(const UriSchemeRequest& request, CommandContext& ctx) {
  try {
    return serve(request, ctx);
  } catch (const std::exception&) {
    // The library or the data folder failed: the content cannot be read.
    return error_response(500);
  }
}

}  // namespace velkora::secure_store
