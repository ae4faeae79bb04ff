#pragma once

// File descriptors: their owner, whole reads and writes, and replacing a file in one step.
// Functions answer 0 or the errno of the failure, so each caller words its own failure text.

#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/unique_handle.h"

namespace velkora {

namespace detail {
void close_fd_quietly(int fd) noexcept;
}

using UniqueFd = UniqueHandle<int, &detail::close_fd_quietly, -1>;

// Closes the descriptor now and answers 0 or the errno of close(), which is where a deferred
// write error may first show. EINTR counts as closed: Linux releases the descriptor anyway.
int close_checked(UniqueFd& fd) noexcept;

// One read(), repeated while it is interrupted: the count read, 0 at the end, -1 with errno.
ssize_t read_some(int fd, void* buffer, size_t size) noexcept;

// One pread() at `offset`, repeated while it is interrupted: the count read, 0 at the end, -1
// with errno.
ssize_t read_some_at(int fd, void* buffer, size_t size, uint64_t offset) noexcept;

// Fills `buffer` with the `size` bytes at `offset`; false when a read fails or the file ends
// first.
bool read_exact_at(int fd, uint64_t offset, char* buffer, size_t size) noexcept;

// Appends everything up to the end of `fd` to `out`. 0 or the errno of a failed read (what
// came before the failure stays in `out`).
int read_all(int fd, std::string& out);

// read_all, but EFBIG once more than `limit` bytes would be appended (what came before stays).
int read_all_within(int fd, size_t limit, std::string& out);

// Reads the file at `path` whole into `out` (replacing its contents). 0 or an errno.
int read_file(const std::filesystem::path& path, std::string& out);

// Opens `path` (through links) for reading, but only a regular file: a FIFO without a writer
// or a device is refused without ever being waited on. 0 (`out` owns the file), the errno of
// the failed open, or kNotRegularFile.
inline constexpr int kNotRegularFile = -1;
int open_regular_file(const std::string& path, UniqueFd& out);
// The same for `name` relative to the open folder `folder_fd`.
int open_regular_file_at(int folder_fd, const std::string& name, UniqueFd& out);

// Reads the regular file `name` of the open folder `folder_fd` (AT_FDCWD: the working folder),
// opened as open_regular_file_at does, whole into `out` (replacing its contents) when it holds
// at most `limit` bytes: a device or an endless file never fills the memory. 0, an errno
// (EFBIG when the file is larger, EISDIR for a folder), or kNotRegularFile.
int read_regular_file_at(int folder_fd, const std::string& name, size_t limit, std::string& out);
int read_regular_file(const std::string& path, size_t limit, std::string& out);

// Appends up to `limit` bytes from `fd` to `out`, fewer only at the end of the file. 0 or an
// errno.
int read_up_to(int fd, size_t limit, std::string& out);

// Writes all of `bytes`, continuing after short writes and interruptions. 0 or an errno.
int write_all(int fd, std::string_view bytes) noexcept;

// "<pid>-<n>", a different text at each call and in each running process: the part of a
// pending file's name that keeps writers apart.
std::string unique_writer_tag();
// Whether `text` has the form of unique_writer_tag().
bool is_writer_tag(std::string_view text);

// A name beside `target` that no other writer of this or another process uses: hidden, with
// the process id and a counter, keeping the target's extension (some writers choose the format
// by it): "dir/.name.part-<pid>-<n>.ext".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Whether `name` (a name in a folder, no path) is one that temporary_sibling(target) gives.
bool is_temporary_sibling_name(std::string_view name, const std::filesystem::path& target);

// Removes the pending file `path` when its writer has gone: killed, or the machine went down,
// before the file was placed or removed. The writer of a pending file holds an exclusive
// flock() on it until it is done with it; the system drops that lock when the writer's process
// ends, so a lock that can be taken means nobody writes the file any more (whatever became of
// the process id, and also for a writer in another process or pid namespace). A file being
// written, one on a file system without locks, and anything that is not a regular file are
// left alone. True when the file was removed.
bool remove_abandoned(const std::filesystem::path& path);

// Removes what earlier writers of `target` that have gone left beside it: the files named
// temporary_sibling(target) that no writer holds (remove_abandoned). Files of other targets
// stay.
void remove_abandoned_siblings(const std::filesystem::path& target);

// Flushes the folder holding `path`: the folder's entry for a file renamed into it reaches the
// disk only with the folder itself. Some file systems cannot flush a folder; the file is in
// place either way, so that is no failure.
void sync_parent_folder(const std::filesystem::path& path);

// Puts the finished file `temp` in the place of `target`: flushes it to disk, renames it over
// `target` and flushes the folder, so that after a crash `target` is either the old or the
// whole new file. 0 or an errno; on failure `temp` is left where it is.
int rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& target);

// A new file beside `target`, created exclusively and never through a symbolic link, for
// writing a replacement of `target` that only place() or place_unflushed() puts there.
// Whatever has not been placed is removed when the object goes. The object holds the file's
// writer lock (remove_abandoned) from its creation until it is placed or removed.
class TemporarySibling {
 public:
  // Creates it as temporary_sibling(target), empty, with `mode` less the umask; error() tells
  // whether that worked.
  explicit TemporarySibling(const std::filesystem::path& target, mode_t mode = 0666);
  // The same under a name of the caller's (for folders whose readers go by the extension).
  TemporarySibling(const std::filesystem::path& target, std::filesystem::path name, mode_t mode);
  ~TemporarySibling();
  TemporarySibling(const TemporarySibling&) = delete;
  TemporarySibling& operator=(const TemporarySibling&) = delete;

  int error() const { return error_; }  // 0, or the errno of the creation
  const std::filesystem::path& path() const { return path_; }
  UniqueFd& file() { return file_; }  // open for writing until closed
  int fd() const { return file_.get(); }
  // close_checked: a deferred write error shows here.
  int close() noexcept { return close_checked(file_); }

  // Closes the file and renames it over the target as rename_into_place does. 0 or an errno;
  // on failure the file is removed.
  int place();
  // Closes the file and renames it over the target without flushing it to the disk first: for
  // large bodies, where the flush would cost as long as the transfer and an existing target
  // stays untouched until the rename either way. 0 or an errno; on failure the file is removed.
  int place_unflushed();

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  UniqueFd file_;
  UniqueFd lock_;  // the same open file as `file_`, kept after it closes until the rename
  int error_ = 0;
  bool placed_ = false;
};

// Replaces (or creates) `target` with `bytes` in one step, through a temporary sibling. An
// existing target keeps its permission bits; a new one gets 0666 less the umask. 0 or an
// errno; on failure nothing is left behind and `target` is untouched.
int write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velkora
