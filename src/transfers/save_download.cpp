#include "transfers/save_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/command_error.h"
#include "common/fd_io.h"
#include "common/http_client.h"
#include "common/process.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kProgressEvent[] = "save-download-progress";

void emit_progress(AppHandle& app, const std::string& path, std::string_view step,
                   uint64_t downloaded, uint64_t total) {
  app.emit(kProgressEvent, json{{"downloaded", downloaded},
                                {"path", path},
                                {"step", std::string(step)},
                                {"total", total}});
}

// The file that a link at `output` points to: the download replaces that file, as writing
// through the link would, and the link stays.
fs::path write_target(const fs::path& output) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(output, ec)))
    return output;
  const fs::path resolved = fs::weakly_canonical(output, ec);
  return ec ? output : resolved;
}

// The body until it is whole: a hidden sibling of the target, which takes the target's place
// at the end and is removed otherwise. Fails as opening the target for writing would (a
// folder, no write permission), without touching an existing target; a new file gets 0666
// less the umask, a replaced one keeps its permission bits. The siblings that saves of the
// same target killed part-way left behind go first: nothing else would ever remove them.
int open_part_file(const fs::path& target, std::optional<TemporarySibling>& out) {
  remove_abandoned_siblings(target);
  struct stat existing;
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists) {
    const UniqueFd probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!probe)
      return errno;
  }
  out.emplace(target);
  if (const int err = out->error(); err != 0)
    return err;
  if (exists && ::fchmod(out->fd(), existing.st_mode & 07777) != 0)
    return errno;  // `out` removes the file
  return 0;
}

}  // namespace

std::string save_download_file(AppHandle& app, const std::string& url,
                               const std::string& output_path) {
  const fs::path output(output_path);
  if (const fs::path parent = output.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      throw CommandError("Failed to create parent dir: " + os_error_text(ec.value()));
  }

  const fs::path target = write_target(output);
  std::optional<TemporarySibling> file;
  uint64_t total = 0;
  uint64_t downloaded = 0;
  Clock::time_point last_event;

  const auto open_file = [&] {
    if (const int err = open_part_file(target, file); err != 0)
      throw CommandError("Failed to create output file: " + os_error_text(err));
    last_event = Clock::now();
    emit_progress(app, output_path, "starting", 0, total);
  };
  const HttpClient::HeadFn on_head = [&](const HttpResponseHead& head) {
    if (!head.success())
      return false;
    total = head.content_length.value_or(0);
    open_file();
    return true;
  };
  const HttpClient::DataFn on_data = [&](std::string_view piece) {
    if (const int err = write_all(file->fd(), piece); err != 0)
      throw CommandError("Write error: " + os_error_text(err));
    downloaded += piece.size();
    const Clock::time_point now = Clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_event).count() > 150) {
      last_event = now;
      emit_progress(app, output_path, "downloading", downloaded, total);
    }
    return true;
  };

  HttpResponseHead head;
  try {
    // Pieces larger than libcurl's 16 KiB halve the system calls of a fast download.
    HttpClient client(HttpClientOptions{.receive_piece_size = 256 << 10});
    head = client.send(HttpRequest{.url = url}, on_head, on_data);
  } catch (const HttpError& e) {
    // A body that breaks off, or ends before its announced length, is never a finished file.
    if (e.stage == HttpError::Stage::Body)
      throw CommandError(std::string("Stream error: ") + e.what());
    throw CommandError(std::string("Download request failed: ") + e.what());
  }
  if (!head.success())
    throw CommandError("Download HTTP " + http_status_text(head.status, head.reason));
  if (!file)
    open_file();

  if (const int err = file->close(); err != 0)
    throw CommandError("Flush error: " + os_error_text(err));
  // No flush to the disk first: for a large download it would cost as long again as the
  // transfer, and until the rename an existing target is untouched either way.
  if (const int err = file->place_unflushed(); err != 0)
    throw CommandError("Failed to create output file: " + os_error_text(err));
  emit_progress(app, output_path, "complete", downloaded, total);
  return output_path;
}

void register_save_download_commands(CommandTable& table) {
  table.add("save_download_file", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto url = args.get<std::string>("url");
    const auto output_path = args.get<std::string>("outputPath");
    return Answer::of(json(save_download_file(ctx.app, url, output_path)));
  });
}

}  // namespace velkora
