#include "secure_store/store_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "common/command_error.h"
#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/http_client.h"
#include "common/process.h"
#include "common/random.h"
#include "common/text_codec.h"
#include "common/utf8.h"
#include "secure_store/store_format.h"
#include "shell/command_routes.h"

namespace velkora::secure_store {
namespace {

namespace fs = std::filesystem;

// Keeps the final renames of a download and the removals of a delete of the same id from
// interleaving (which could leave one download's content beside another's record). Ids share
// a lock by hash: each is held only for two renames or two removals.
std::mutex& file_id_lock(std::string_view file_id) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string_view>{}(file_id) % locks.size()];
}

[[noreturn]] void fail_with_errno(int err) {
  throw CommandError(os_error_text(err));
}

// A file written beside the store's files under a name no other download, of this or another
// process, writes: two downloads of the same id may run at once, and the last one to finish
// wins. The name does not end in ".meta", so that the listing never takes it for a record.
std::unique_ptr<TemporarySibling> new_pending_file(const fs::path& target) {
  for (;;) {
    fs::path name = target.string() + "." + unique_writer_tag() + ".tmp";
    auto file = std::make_unique<TemporarySibling>(target, std::move(name), 0600);
    if (file->error() == 0)
      return file;
    if (file->error() != EEXIST)
      fail_with_errno(file->error());
  }
}

// A name that new_pending_file gives: "<id>.enc.<pid>-<n>.tmp" or "<id>.meta.<pid>-<n>.tmp".
bool is_pending_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix))
    return false;
  name.remove_suffix(kSuffix.size());
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || !is_writer_tag(name.substr(dot + 1)))
    return false;
  const std::string_view target = name.substr(0, dot);
  return target.ends_with(".enc") || target.ends_with(".meta");
}

// The pending files of downloads that ended with their process: a killed download leaves its
// content, which the key on this machine decrypts, where no listing shows it and no delete
// reaches it. Those of downloads still running, in this or another process, stay.
void remove_abandoned_pending_files(const fs::path& store) {
  std::error_code ec;
  fs::directory_iterator it(store, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_pending_name(it->path().filename().native()))
      (void)remove_abandoned(it->path());
  }
}

// The store folder, cleared of what downloads that ended with their process left behind: on
// the first use of the store in this process, and before every download.
fs::path open_store(const AppHandle& app, bool for_download = false) {
  static std::mutex mutex;
  static std::set<fs::path> swept;
  fs::path store = storage_dir(app);
  bool first = false;
  {
    std::lock_guard lock(mutex);
    first = swept.insert(store).second;
  }
  if (first || for_download)
    remove_abandoned_pending_files(store);
  return store;
}

void write_or_fail(const TemporarySibling& file, std::string_view bytes) {
  if (const int err = write_all(file.fd(), bytes); err != 0)
    fail_with_errno(err);
}

void close_or_fail(TemporarySibling& file) {
  if (const int err = file.close(); err != 0)
    fail_with_errno(err);
}

// The content as it arrives: encrypted, authenticated and written, never held whole.
class ContentSealer {
 public:
  ContentSealer(const FileKey& key, const fs::path& target)
      : file_(new_pending_file(target)), mac_(key), cipher_(key, fresh_iv(), 0) {
    const std::string_view header(reinterpret_cast<const char*>(iv_.data()), iv_.size());
    mac_.update(header);
    write_or_fail(*file_, header);
  }

  void add(std::string_view piece) {
    buffer_.assign(piece.data(), piece.size());
    cipher_.apply(buffer_.data(), buffer_.size());
    mac_.update(buffer_);
    write_or_fail(*file_, buffer_);
  }

  // The file closed, and the HMAC of everything written.
  std::string finish() {
    close_or_fail(*file_);
    return hex_encode(mac_.finish());
  }

  TemporarySibling& file() { return *file_; }

 private:
  const ContentIv& fresh_iv() {
    if (fill_random(iv_.data(), iv_.size()) != 0)
      throw CommandError("the system's random source failed");
    return iv_;
  }

  ContentIv iv_{};
  std::unique_ptr<TemporarySibling> file_;
  HmacSha256 mac_;
  ContentCipher cipher_;
  std::string buffer_;
};

void emit_progress(AppHandle& app, const std::string& file_id, uint64_t downloaded,
                   uint64_t total) {
  const auto progress = total == 0 ? 0u
                                   : static_cast<uint32_t>(static_cast<double>(downloaded) /
                                                           static_cast<double>(total) * 100.0);
  app.emit("download-progress", json{{"downloaded", downloaded},
                                     {"fileId", file_id},
                                     {"progress", progress},
                                     {"total", total}});
}

// The extension is what follows the last dot, and a name whose only dot leads has none.
bool is_record_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "meta";
}

ordered_json list_downloads(const AppHandle& app) {
  ordered_json records = ordered_json::array();
  std::error_code ec;
  fs::directory_iterator it(open_store(app), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_record_name(path.filename().native()))
      continue;
    std::string text;
    if (read_file(path, text) != 0)
      continue;
    try {
      records.push_back(download_meta_json(read_download_meta(text)));
    } catch (const JsonReadError&) {
    }
  }
  return records;
}

bool is_downloaded(const AppHandle& app, const std::string& file_id) {
  if (!is_storable_file_id(file_id))
    return false;
  struct stat status;
  return ::stat(enc_path(open_store(app), file_id).c_str(), &status) == 0;
}

void delete_file(const AppHandle& app, const std::string& file_id) {
  if (!is_storable_file_id(file_id))
    return;
  const fs::path store = open_store(app);
  std::lock_guard lock(file_id_lock(file_id));
  for (const fs::path& path : {enc_path(store, file_id), meta_path(store, file_id)}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      fail_with_errno(errno);
  }
}

}  // namespace

void download_file(AppHandle& app, const DownloadRequest& request) {
  const std::string& file_id = request.file_id;
  if (!is_storable_file_id(file_id))
    throw CommandError("Invalid file id " + debug_quoted(file_id));
  const FileKey key = derive_key(request.uid);
  const fs::path store = open_store(app, true);

  std::optional<ContentSealer> content;
  uint64_t total = 0;
  uint64_t downloaded = 0;
  const HttpClient::HeadFn on_head = [&](const HttpResponseHead& head) {
    if (!head.success())
      return false;
    total = head.content_length.value_or(0);
    if (total > kMaxDownloadBytes)
      throw CommandError("File exceeds maximum download size");
    content.emplace(key, enc_path(store, file_id));
    return true;
  };
  const HttpClient::DataFn on_data = [&](std::string_view piece) {
    downloaded += piece.size();
    if (downloaded > kMaxDownloadBytes)
      throw CommandError("Download exceeded maximum file size");
    content->add(piece);
    emit_progress(app, file_id, downloaded, total);
    return true;
  };

  HttpResponseHead head;
  try {
    // Pieces far above libcurl's 16 KiB: one progress event per piece stays a modest stream.
    HttpClient client(HttpClientOptions{.receive_piece_size = 512 << 10});
    head = client.send(HttpRequest{.url = request.url}, on_head, on_data);
  } catch (const HttpError& e) {
    throw CommandError(e.what());
  }
  if (!head.success())
    throw CommandError("Download HTTP " + http_status_text(head.status, head.reason));
  if (!content)
    content.emplace(key, enc_path(store, file_id));

  DownloadMeta meta{.uid = request.uid,
                    .file_id = file_id,
                    .downloaded_at = now_iso(),
                    .encrypted = true,
                    .file_name = request.file_name,
                    .file_size = downloaded,
                    .package_name = request.package_name,
                    .encryption_version = 2,
                    .hmac = content->finish()};
  const auto record = new_pending_file(meta_path(store, file_id));
  write_or_fail(*record, download_meta_file_text(meta));
  close_or_fail(*record);

  {
    std::lock_guard lock(file_id_lock(file_id));
    if (const int err = content->file().place_unflushed(); err != 0)
      fail_with_errno(err);
    if (const int err = record->place_unflushed(); err != 0)
      fail_with_errno(err);
  }
  app.emit("download-complete", json{{"fileId", file_id}});
}

}  // namespace velkora::secure_store

namespace velkora {

using namespace secure_store;

void register_secure_store_commands(CommandTable& table) {
  table.add("download_file", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    DownloadRequest request{.file_id = args.get<std::string>("fileId"),
                            .url = args.get<std::string>("url"),
                            .uid = args.get<std::string>("uid"),
                            .file_name = args.get<std::optional<std::string>>("fileName"),
                            .package_name = args.get<std::optional<std::string>>("packageName")};
    download_file(ctx.app, request);
    return Answer::null();
  });
  table.add("list_downloads", CommandKind::Async,
            [](const Args&, CommandContext& ctx) { return Answer::of(list_downloads(ctx.app)); });
  table.add("is_downloaded", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    return Answer::of(json(is_downloaded(ctx.app, args.get<std::string>("fileId"))));
  });
  table.add("delete_file", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    delete_file(ctx.app, args.get<std::string>("fileId"));
    return Answer::null();
  });
  table.add("set_current_uid", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    auto uid = args.get<std::optional<std::string>>("uid");
    std::lock_guard lock(ctx.states.app.mutex);
    ctx.states.app.uid = std::move(uid);
    return Answer::null();
  });
}

}  // namespace velkora
