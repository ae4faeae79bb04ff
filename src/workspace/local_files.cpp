#include "workspace/local_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "common/command_error.h"
#include "common/fd_io.h"
#include "common/number_text.h"
#include "common/path_names.h"
#include "common/process.h"
#include "common/url_encoding.h"
#include "common/utf8.h"
#include "shell/command_routes.h"
#include "workspace/file_io.h"

namespace velkora::workspace {
namespace {

namespace fs = std::filesystem;

// A path holding a NUL byte would silently name a shorter path at the system call.
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// Opens a file the page asked to read. A FIFO, socket or device is refused without being waited
// on: one read of it could hold the file worker, and every file command behind it, for ever, or
// never reach an end. A folder opens, so that reading it fails as a folder does. 0 (`out` owns
// the file), an errno, or kNotRegularFile.
int open_for_reading(const std::string& path, UniqueFd& out) {
  const int err = open_regular_file(path, out);
  if (err != kNotRegularFile)
    return err;
  std::error_code ec;
  if (!fs::is_directory(path, ec))
    return kNotRegularFile;
  out = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  return out ? 0 : errno;
}

// The file that `path` finally names after following symbolic links (the path itself when it is
// no link). A link to a missing file gives that file's path. 0 or an error number.
int resolve_links(fs::path& path) {
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
      return 0;
    std::array<char, PATH_MAX> target;
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0)
      return errno;
    if (static_cast<size_t>(n) == target.size())
      return ENAMETOOLONG;
    const fs::path next(std::string(target.data(), static_cast<size_t>(n)));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return ELOOP;
}

int save_file(fs::path target, std::string_view contents) {
  if (const int err = resolve_links(target); err != 0)
    return err;
  struct stat status;
  const bool exists = ::stat(target.c_str(), &status) == 0;
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // A device or a pipe cannot be replaced, and a folder that takes no new entries has no room
  // for the sibling: those are written in place.
  if ((exists && !S_ISREG(status.st_mode)) || ::access(folder.c_str(), W_OK) != 0)
    return write_file_in_place(target, contents);
  return replace_file(target, contents);
}

}  // namespace

std::string asset_src_to_path(std::string_view src) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {
      "asset://localhost/", "https://asset.localhost/", "http://asset.localhost/", "asset://"};
  for (const std::string_view prefix : kPrefixes) {
    if (!src.starts_with(prefix))
      continue;
    std::string path = percent_decode_keeping_invalid(src.substr(prefix.size()));
    if (auto why = utf8_error_text(path))
      throw CommandError("urldecode failed for " + std::string(src) + ": " + *why);
    return path;
  }
  throw CommandError("not a local asset url: " + std::string(src));
}

std::vector<uint8_t> read_local_range(std::string_view src, uint64_t start, uint64_t length) {
  const std::string path = asset_src_to_path(src);
  const std::string read_failure = "read " + int_text(length) + " bytes from " + path + ": ";
  if (length > kMaxRangeRead)
    throw CommandError(read_failure + "more than " + int_text(kMaxRangeRead) +
                       " bytes cannot be read in one call");
  if (has_nul(path))
    throw CommandError("open " + shown_path(path) + ": " + kNulInPath);
  UniqueFd file;
  if (const int err = open_for_reading(path, file); err != 0)
    throw CommandError("open " + path + ": " + file_read_error_text(err));
  if (start > static_cast<uint64_t>(INT64_MAX) ||
      ::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    throw CommandError("seek to " + int_text(start) + " in " + path + ": " +
                       os_error_text(start > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno));
  }
  // Room for what the file holds past `start` now; it grows should the file grow meanwhile.
  std::vector<uint8_t> out;
  struct stat status;
  if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<uint64_t>(status.st_size) > start) {
    out.resize(std::min(length, static_cast<uint64_t>(status.st_size) - start));
  }
  size_t got = 0;
  while (got < length) {
    if (got == out.size())
      out.resize(std::min<uint64_t>(length, std::max<uint64_t>(out.size() * 2, 65536)));
    const ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw CommandError(read_failure + os_error_text(errno));
    }
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

uint64_t local_file_size(std::string_view src) {
  std::string path;
  try {
    path = asset_src_to_path(src);
  } catch (const CommandError&) {
    path = std::string(src);
  }
  if (has_nul(path))
    throw CommandError("stat " + shown_path(path) + ": " + kNulInPath);
  struct stat status;
  if (::stat(path.c_str(), &status) != 0)
    throw CommandError("stat " + path + ": " + os_error_text(errno));
  return static_cast<uint64_t>(status.st_size);
}

std::string read_text_file(const std::string& path) {
  if (has_nul(path))
    throw CommandError("read " + shown_path(path) + ": " + kNulInPath);
  UniqueFd file;
  if (const int err = open_for_reading(path, file); err == ENOENT) {
    return {};
  } else if (err != 0) {
    throw CommandError("read " + path + ": " + file_read_error_text(err));
  }
  std::string text;
  if (const int err = read_all_within(file.get(), kWholeFileReadLimit, text); err != 0)
    throw CommandError("read " + path + ": " + file_read_error_text(err));
  if (!utf8_valid(text))
    throw CommandError("read " + path + ": stream did not contain valid UTF-8");
  return text;
}

void save_text_file(const std::string& path, std::string_view contents) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/'))
    trimmed.remove_suffix(1);
  const fs::path parent = fs::path(trimmed).parent_path();
  if (!parent.empty()) {
    if (has_nul(parent.native()))
      throw CommandError(std::string("Failed to create parent dir: ") + kNulInPath);
    std::error_code made;
    fs::create_directories(parent, made);
    if (made)
      throw CommandError("Failed to create parent dir: " + os_error_text(made.value()));
  }
  if (has_nul(path))
    throw CommandError("Failed to write " + shown_path(path) + ": " + kNulInPath);
  if (const int err = save_file(path, contents); err != 0)
    throw CommandError("Failed to write " + path + ": " + os_error_text(err));
}

}  // namespace velkora::workspace

namespace velkora {

void register_local_file_commands(CommandTable& table) {
  using namespace workspace;
  table.add("read_local_range", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto src = args.get<std::string>("src");
    const auto start = args.get<uint64_t>("start");
    const auto length = args.get<uint64_t>("length");
    return Answer::raw(read_local_range(src, start, length));
  });
  table.add("local_file_size", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto src = args.get<std::string>("src");
    return Answer::of(json(local_file_size(src)));
  });
  table.add("read_text_file", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto path = args.get<std::string>("path");
    return Answer::of(json(read_text_file(path)));
  });
  table.add("save_text_file", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto path = args.get<std::string>("path");
    const auto contents = args.get<std::string>("contents");
    save_text_file(path, contents);
    return Answer::null();
  });
}

}  // namespace velkora
