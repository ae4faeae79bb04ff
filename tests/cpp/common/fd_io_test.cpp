/*
 * Checks the descriptor and file helpers against the real system, using pipes, signals and
 * temporary folders. The first tests cover ownership of handles and whole reads and writes, on
 * which the file writing tests build. Those follow new content from a temporary sibling, through a
 * rename, to its target, and list the folder afterwards to show that no temporary file remains.
 * Helpers report failure as an errno value, with 0 for success.
 */
#include "common/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::TempDir;

// F_GETFD fails on a closed number. A number reused by a later open would look open again, so
// check right after the close.
bool fd_is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A failed read is recorded but does not stop the calling test, which goes on with whatever was
// read.
std::string contents(const fs::path& path) {
  std::string out;
  EXPECT_EQ(read_file(path, out), 0) << path;
  return out;
}

TEST(UniqueHandle, OwnsClosesAndHandsOver) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    UniqueFd moved(std::move(read_end));
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), fds[0]);
    // Releasing gives up ownership without closing, so until reset takes the number back nothing
    // would close it.
    const int released = write_end.release();
    EXPECT_FALSE(write_end);
    EXPECT_TRUE(fd_is_open(released));
    write_end.reset(released);
    EXPECT_EQ(close_checked(write_end), 0);
    EXPECT_FALSE(fd_is_open(fds[1]));
    // Still open because its owner is now "moved", whose destructor closes it at the end of this
    // scope.
    EXPECT_TRUE(fd_is_open(fds[0]));
  }
  EXPECT_FALSE(fd_is_open(fds[0]));

  // The same owner for other C handles.
  TempDir dir;
  using UniqueDir = UniqueHandle<DIR*, &::closedir>;
  UniqueDir listing(::opendir(dir.path().c_str()));
  ASSERT_TRUE(listing);
  // Noted before the reset, since closedir also closes the descriptor inside the listing.
  const int dir_fd = ::dirfd(listing.get());
  listing.reset();
  EXPECT_FALSE(fd_is_open(dir_fd));
}

// An empty handler is needed: an ignored signal would not interrupt a write, and the default
// action of SIGUSR1 ends the process.
extern "C" void ignore_signal(int) {}

// A reader that stops after every piece and interrupts the writer, so that the writer meets
// both interrupted and partial writes on its way.
TEST(WholeReadsAndWrites, SurviveInterruptionsAndShortWrites) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: blocked writes fail or come back short
  // Must be in place before the writer thread starts and is signalled.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  // 4 MiB is far more than a pipe holds by default, so the writer must block many times.
  std::string payload(4 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide 4096, so a lost or doubled piece
  // shifts the bytes and shows in the comparison.
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 7 % 251);
  int write_result = -1;
  std::thread writer([&] {
    write_result = write_all(write_end.get(), payload);
    // Closing the write end gives the reader its end of file; without it read_all would wait
    // forever.
    write_end.reset();
  });
  std::string received;
  char piece[4096];
  for (;;) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = read_some(read_end.get(), piece, sizeof piece);
    ASSERT_GE(n, 0);
    if (n == 0)
      break;
    received.append(piece, static_cast<size_t>(n));
    // Signals stop halfway. Up to then about 2 MiB is still to come, more than the pipe holds, so
    // the writer is still running whenever it is signalled. read_all then appends the rest to what
    // was received.
    if (received.size() > payload.size() / 2) {
      ASSERT_EQ(read_all(read_end.get(), received), 0);
      break;
    }
  }
  // The join makes write_result readable here and must come before the old signal action returns.
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(write_result, 0);
  // Compared as a bool so that a failure prints the size, not megabytes of data.
  EXPECT_TRUE(received == payload) << received.size();
}

TEST(WholeReadsAndWrites, ReportTheSystemsError) {
  TempDir dir;
  std::string out = "old";
  EXPECT_EQ(read_file(dir / "missing", out), ENOENT);
  EXPECT_EQ(read_file(dir.path(), out), EISDIR);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
}

TEST(TemporarySibling, HiddenBesideTheTargetWithItsExtension) {
  // Two names for one target must differ, so that two writers do not share a temporary file.
  const fs::path a = temporary_sibling("/data/cache/abc.wav");
  const fs::path b = temporary_sibling("/data/cache/abc.wav");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), "/data/cache");
  EXPECT_EQ(a.extension(), ".wav");
  EXPECT_TRUE(a.filename().string().starts_with(".abc.part-" + std::to_string(::getpid()) + "-"))
      << a;
}

TEST(AtomicFileWrite, CreatesAndReplacesKeepingTheMode) {
  TempDir dir;
  const fs::path target = dir / "entry.json";
  ASSERT_EQ(write_file_atomically(target, "first"), 0);
  EXPECT_EQ(contents(target), "first");

  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // The explicit length of 7 keeps the zero byte after the six letters, showing that content is
  // not cut at a zero.
  ASSERT_EQ(write_file_atomically(target, std::string("second\0", 7)), 0);
  EXPECT_EQ(contents(target), std::string("second\0", 7));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"entry.json"});
}

TEST(AtomicFileWrite, AFailureLeavesNothingBehind) {
  TempDir dir;
  // A missing parent folder is reported, not created.
  EXPECT_EQ(write_file_atomically(dir / "missing" / "entry.json", "x"), ENOENT);
  fs::create_directory(dir / "taken");
  std::ofstream(dir / "taken" / "inner") << "kept";
  EXPECT_NE(write_file_atomically(dir / "taken", "x"), 0);  // a folder is never replaced
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(contents(dir / "taken" / "inner"), "kept");
}

TEST(AtomicFileWrite, RenameIntoPlaceMovesAFinishedFile) {
  TempDir dir;
  const fs::path target = dir / "clip.mp4";
  std::ofstream(target) << "old";
  const fs::path temp = temporary_sibling(target);
  std::ofstream(temp) << "new";
  ASSERT_EQ(rename_into_place(temp, target), 0);
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip.mp4"});
  // The first rename used up the temporary name, so a second finds no source.
  EXPECT_EQ(rename_into_place(temp, target), ENOENT);
}

TEST(AtomicFileWrite, ATemporarySiblingReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  TempDir outside;
  const fs::path target = dir / "clip.mp4";
  fs::create_symlink(outside / "planted.mp4", target);  // leads nowhere yet
  {
    // The order is to check error(), write to file(), then call place(); the scope ends before the
    // checks so that the destructor's work is included.
    TemporarySibling temp(target, 0640);
    ASSERT_EQ(temp.error(), 0);
    ASSERT_EQ(write_all(temp.file().get(), "new"), 0);
    ASSERT_EQ(temp.place(), 0);
  }
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(contents(target), "new");
  // Writing through the link would have created this file.
  EXPECT_FALSE(fs::exists(outside / "planted.mp4"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip.mp4"});

  // Not placed: nothing is left, and the target stays as it was.
  {
    // Leaving the scope without place() removes the temporary file.
    TemporarySibling temp(target);
    ASSERT_EQ(temp.error(), 0);
    ASSERT_EQ(write_all(temp.file().get(), "abandoned"), 0);
  }
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip.mp4"});

  TemporarySibling nowhere(dir / "missing" / "clip.mp4");
  EXPECT_EQ(nowhere.error(), ENOENT);
  // A sibling that could not be created keeps its error, and place() returns it again.
  EXPECT_EQ(nowhere.place(), ENOENT);
}

}  // namespace
}  // namespace velkora
