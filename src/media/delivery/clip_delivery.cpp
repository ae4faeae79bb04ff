#include "media/delivery/clip_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/command_error.h"
#include "common/fd_io.h"
#include "common/number_text.h"
#include "media/tools/media_input.h"
#include "media/tools/tool_paths.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNulInPathText = "file name contains a NUL byte";

// An operating-system failure inside a file operation; what() is the {e} of the failure text.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_errno(int err) {
  throw FileError(os_error_text(err));
}

// `path` for a system call; a NUL byte would silently cut the name short.
const char* c_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw FileError(kNulInPathText);
  return path.c_str();
}

[[noreturn]] void refuse(std::string_view rel_name, std::string_view problem) {
  throw CommandError("Refusing destination: relName \"" + shown_path(rel_name) + "\" " +
                     std::string(problem));
}

double non_negative(double seconds) {
  return seconds > 0.0 ? seconds : 0.0;  // also turns -0 into 0
}

void create_parent_folder(const fs::path& dest) {
  const fs::path parent = dest.parent_path();
  if (parent.empty())
    return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    throw CommandError("create_dir_all " + parent.string() + ": " + os_error_text(ec.value()));
}

// Copies what is left of `in` (from its offset) to `out` (at its offset); answers the count.
uint64_t copy_stream(int in, int out) {
  uint64_t copied = 0;
  // In-kernel copy first (reflinks and server-side copies where the file system has them).
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EPERM) {
      throw_errno(errno);
    }
    break;  // end of file, or no in-kernel copy here: read and write the rest
  }
  std::array<char, 1 << 16> buffer;
  while (true) {
    const ssize_t n = read_some(in, buffer.data(), buffer.size());
    if (n == 0)
      return copied;
    if (n < 0)
      throw_errno(errno);
    if (const int err = write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n))))
      throw_errno(err);
    copied += static_cast<uint64_t>(n);
  }
}

// Contents and permission bits of the regular file `src` into `dest` (created or replaced).
// The copy is written beside `dest` and renamed over it, so a symbolic link at `dest`'s name
// is replaced, never written through.
uint64_t copy_regular_file(const std::string& src, const fs::path& dest) {
  const UniqueFd in(::open(c_path(src), O_RDONLY | O_CLOEXEC));
  if (!in)
    throw_errno(errno);
  struct stat in_st;
  if (::fstat(in.get(), &in_st) != 0)
    throw_errno(errno);
  if (S_ISDIR(in_st.st_mode))
    throw_errno(EISDIR);
  if (!S_ISREG(in_st.st_mode))
    throw FileError("the source is not a regular file");
  const mode_t permissions = in_st.st_mode & 0777;
  struct stat out_st;
  if (::stat(c_path(dest.native()), &out_st) == 0 && out_st.st_dev == in_st.st_dev &&
      out_st.st_ino == in_st.st_ino) {
    throw FileError("the source and the destination are the same file");
  }

  TemporarySibling out(dest, permissions);
  if (out.error() != 0)
    throw_errno(out.error());
  if (::fchmod(out.file().get(), permissions) != 0)
    throw_errno(errno);
  const uint64_t copied = copy_stream(in.get(), out.file().get());
  // Closing reports a write error the system deferred; only a whole copy is renamed in.
  if (const int err = out.place())
    throw_errno(err);
  return copied;
}

// The JSON text of every byte value, 0 to 255.
struct ByteTexts {
  std::array<std::array<char, 3>, 256> digits;
  std::array<uint8_t, 256> length;
  ByteTexts() {
    for (int v = 0; v < 256; ++v) {
      const std::string text = std::to_string(v);
      length[v] = static_cast<uint8_t>(text.size());
      for (size_t i = 0; i < text.size(); ++i)
        digits[v][i] = text[i];
    }
  }
};

}  // namespace

std::string ffmpeg_file_arg(const fs::path& path) {
  const std::string& text = path.native();
  if (text.starts_with('-') || !media_url_scheme(text).empty())
    return "file:" + text;
  return text;
}

fs::path delivery_dest_path(std::string_view dest_dir, std::string_view rel_name) {
  if (rel_name.find('\0') != std::string_view::npos ||
      dest_dir.find('\0') != std::string_view::npos) {
    refuse(rel_name, "cannot be used: the destination path contains a NUL byte");
  }
  const fs::path rel(rel_name);
  if (rel.has_root_path())
    refuse(rel_name, "is an absolute path");
  for (const fs::path& part : rel) {
    if (part == "..")
      refuse(rel_name, "contains a \"..\" component");
  }
  const fs::path dir = dest_dir.empty() ? fs::path(".") : fs::path(dest_dir);
  const fs::path dest = fs::path(dest_dir) / rel;

  // A symbolic link on the way whose target does not exist cannot be checked: what it names
  // would only come into being with the write.
  fs::path walked = dir;
  for (const fs::path& part : rel) {
    walked /= part;
    struct stat st;
    if (::lstat(walked.c_str(), &st) != 0)
      break;  // nothing exists from here on; it is made inside
    if (S_ISLNK(st.st_mode) && ::stat(walked.c_str(), &st) != 0)
      refuse(rel_name, "passes through a symbolic link whose target does not exist");
  }

  // Symbolic links that already exist on the way are followed, as the writer will follow them.
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(dir, ec);
  if (ec)
    refuse(rel_name, "cannot be resolved: " + os_error_text(ec.value()));
  const fs::path target = fs::weakly_canonical(dir / rel, ec);
  if (ec)
    refuse(rel_name, "cannot be resolved: " + os_error_text(ec.value()));
  const fs::path inside = target.lexically_relative(base);
  if (inside.empty() || inside == "." || *inside.begin() == "..")
    refuse(rel_name, "does not name an entry inside destDir");
  return dest;
}

std::vector<std::string> slice_ffmpeg_args(const SliceRequest& request, const fs::path& dest) {
  MediaInput input;
  try {
    input = media_input(request.src);
  } catch (const UnsafeMediaSource& e) {
    throw CommandError(e.what());
  }
  std::vector<std::string> args = {"-y",        "-hide_banner",
                                   "-loglevel", "error",
                                   "-ss",       fixed_text(non_negative(request.start_sec), 3)};
  args.insert(args.end(), input.options.begin(), input.options.end());
  args.insert(args.end(),
              {"-i", input.source, "-t", fixed_text(non_negative(request.duration_sec), 3), "-c",
               "copy", "-timecode", request.out_timecode, "-avoid_negative_ts", "make_zero",
               "-movflags", "+faststart", ffmpeg_file_arg(dest)});
  return args;
}

uint64_t slice_mp4_to_dest(const SliceRequest& request) {
  const fs::path dest = delivery_dest_path(request.dest_dir, request.rel_name);
  std::vector<std::string> args = slice_ffmpeg_args(request, dest);
  create_parent_folder(dest);
  // ffmpeg writes a file made for it beside the destination, which only a finished slice
  // replaces: a symbolic link at the destination's name is never written through.
  TemporarySibling out(dest);
  if (out.error() != 0)
    throw CommandError("create output " + shown_path(dest.native()) + ": " +
                       os_error_text(out.error()));
  close_checked(out.file());
  args.back() = ffmpeg_file_arg(out.path());
  ExitStatus status;
  try {
    status = run_inherit(ProcessSpec{bundled_bin("ffmpeg"), std::move(args)});
  } catch (const SpawnError& e) {
    throw CommandError(std::string("ffmpeg spawn failed: ") + e.what());
  }
  if (!status.success())
    throw CommandError("ffmpeg slice exited " + status.text());
  struct stat st;
  if (::stat(out.path().c_str(), &st) != 0)
    throw CommandError("stat output: " + os_error_text(errno));
  if (const int err = out.place())
    throw CommandError("rename output " + shown_path(dest.native()) + ": " + os_error_text(err));
  return static_cast<uint64_t>(st.st_size);
}

uint64_t copy_file_to_dest(const std::string& src, std::string_view dest_dir,
                           std::string_view rel_name) {
  const fs::path dest = delivery_dest_path(dest_dir, rel_name);
  create_parent_folder(dest);
  try {
    return copy_regular_file(src, dest);
  } catch (const FileError& e) {
    throw CommandError("copy " + shown_path(src) + " \u2192 " + shown_path(dest.native()) + ": " +
                       e.what());
  }
}

std::string read_rendered_file_json(const std::string& path, uint64_t max_bytes) {
  static const ByteTexts texts;
  const std::string failure = "Failed to read rendered file: ";
  const auto too_large = [&](uint64_t size) {
    return CommandError(failure + "file too large (" + int_text(size) + " bytes)");
  };
  if (path.find('\0') != std::string::npos)
    throw CommandError(failure + kNulInPathText);
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in)
    throw CommandError(failure + os_error_text(errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0)
    throw CommandError(failure + os_error_text(errno));
  const uint64_t expected = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (expected > max_bytes)
    throw too_large(expected);

  std::string text;
  text.reserve(static_cast<size_t>(expected) * 4 + 2);  // at most "255," per byte
  text += '[';
  uint64_t total = 0;
  std::array<unsigned char, 1 << 16> buffer;
  while (true) {
    const ssize_t n = read_some(in.get(), buffer.data(), buffer.size());
    if (n == 0)
      break;
    if (n < 0)
      throw CommandError(failure + os_error_text(errno));
    if (total + static_cast<uint64_t>(n) > max_bytes) {
      // The file grew while being read (or has no size of its own).
      struct stat now;
      const uint64_t size =
          ::fstat(in.get(), &now) == 0 && now.st_size > 0 ? static_cast<uint64_t>(now.st_size) : 0;
      throw too_large(std::max(size, total + static_cast<uint64_t>(n)));
    }
    for (ssize_t i = 0; i < n; ++i) {
      const unsigned char b = buffer[static_cast<size_t>(i)];
      if (total + static_cast<uint64_t>(i) > 0)
        text += ',';
      text.append(texts.digits[b].data(), texts.length[b]);
    }
    total += static_cast<uint64_t>(n);
  }
  text += ']';
  return text;
}

void delete_rendered_file(const std::string& path) {
  const std::string failure = "Failed to delete rendered file: ";
  if (path.find('\0') != std::string::npos)
    throw CommandError(failure + kNulInPathText);
  if (::unlink(path.c_str()) != 0)
    throw CommandError(failure + os_error_text(errno));
}

void register_media_delivery_commands(CommandTable& table) {
  table.add("slice_mp4_to_dest", CommandKind::Async, [](const Args& args, CommandContext&) {
    SliceRequest request;
    request.src = args.get<std::string>("src");
    request.dest_dir = args.get<std::string>("destDir");
    request.rel_name = args.get<std::string>("relName");
    request.start_sec = args.get<double>("sliceStartSec");
    request.duration_sec = args.get<double>("sliceDurationSec");
    request.out_timecode = args.get<std::string>("outTimecode");
    return Answer::of(json(slice_mp4_to_dest(request)));
  });
  table.add("copy_file_to_dest", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto src = args.get<std::string>("src");
    const auto dest_dir = args.get<std::string>("destDir");
    const auto rel_name = args.get<std::string>("relName");
    return Answer::of(json(copy_file_to_dest(src, dest_dir, rel_name)));
  });
  table.add("fragment_mp4", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto src = args.get<std::string>("src");
    return Answer::of(json(fragment_mp4(ctx.app, src)));
  });
  table.add("read_rendered_file", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto path = args.get<std::string>("path");
    return Answer{Answer::Kind::Json, read_rendered_file_json(path), {}};
  });
  table.add("delete_rendered_file", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto path = args.get<std::string>("path");
    delete_rendered_file(path);
    return Answer::null();
  });
}

}  // namespace velkora
