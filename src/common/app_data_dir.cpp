/*
 * Picks the per-user data folder from the environment, creates it on demand and tightens the
 * permissions of one that already exists. Creation leaves the mode of a folder it finds untouched,
 * so narrowing old permissions rests on make_app_data_dir_private alone. Creation hands its errno
 * to the caller, while the tightening pass only logs and goes on.
 */
#include "common/app_data_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd_io.h"
#include "common/log.h"
#include "common/process.h"

#include "build_settings.h"

namespace velkora {

std::filesystem::path default_app_data_dir() {
  // A relative or empty XDG_DATA_HOME is ignored, so the result never depends on the working
  // folder through it.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / settings::kIdentifier;
  }
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr) {
    home = pw->pw_dir;
  } else {
    home = "/tmp";
  }
  return home / ".local" / "share" / settings::kIdentifier;
}

int create_app_data_dir(const std::filesystem::path& dir) {
  if (dir.empty())
    return ENOENT;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
    return 0;
  // ENOENT means a parent is missing; only then are the parents made, with default permissions,
  // and the 0700 applies to the last folder alone.
  if (errno != ENOENT)
    return errno;
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec)
    return ec.value();
  // EEXIST counts as success here too, since another process may have created the folder in the
  // meantime.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
    return 0;
  return errno;
}

void make_app_data_dir_private(const std::filesystem::path& dir) {
  const auto warn = [&](const std::string& what, int err) {
    log_error("app data dir", what + ": " + os_error_text(err));
  };
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno != ENOENT)
      warn("open " + dir.native(), errno);
    return;
  }
  struct stat status;
  if (::fstat(folder.get(), &status) != 0)
    return warn("stat " + dir.native(), errno);
  // The mask keeps the owner's bits and adds none: 0755 becomes 0700, and a file of 0644 becomes
  // 0600.
  if ((status.st_mode & 077) != 0 && ::fchmod(folder.get(), status.st_mode & 0700) != 0)
    warn("chmod " + dir.native(), errno);
  // The listing takes a descriptor of its own; `folder` stays for the changes by name.
  UniqueFd copy(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  // On success the DIR owns the descriptor and closedir closes it, so `copy` must let go of it
  // below or it would be closed twice.
  const UniqueHandle<DIR*, &::closedir> listing(copy ? ::fdopendir(copy.get()) : nullptr);
  if (!listing)
    return warn("read " + dir.native(), errno);
  (void)copy.release();  // closed with the listing
  while (const dirent* entry = ::readdir(listing.get())) {
    struct stat file;
    // Links are left alone: what they lead to lies outside the folder.
    if (::fstatat(folder.get(), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(file.st_mode) || (file.st_mode & 077) == 0)
      continue;
    if (::fchmodat(folder.get(), entry->d_name, file.st_mode & 0700, 0) != 0)
      warn("chmod " + (dir / entry->d_name).native(), errno);
  }
}

}  // namespace velkora
