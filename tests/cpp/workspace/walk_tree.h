#pragma once

// Folder trees made by the workspace tests, and a way to run a check without root's right to
// read every folder.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velkora::testing {

namespace fs = std::filesystem;

// A tree under a fresh temporary folder; paths are relative to its root and may hold any bytes.
class WalkTree {
 public:
  WalkTree() { fs::permissions(dir_.path(), fs::perms(0755)); }
  ~WalkTree() {
    for (const auto& relative : unreadable_)
      fs::permissions(root() / relative, fs::perms(0755));
  }

  const fs::path& root() const { return dir_.path(); }
  std::string path(const std::string& relative = "") const {
    return relative.empty() ? root().string() : (root() / relative).string();
  }

  WalkTree& folder(const std::string& relative) {
    fs::create_directories(root() / relative);
    open_up(relative);
    return *this;
  }
  WalkTree& file(const std::string& relative, const std::string& content = "") {
    folder_of(relative);
    std::ofstream(root() / relative, std::ios::binary) << content;
    fs::permissions(root() / relative, fs::perms(0644));
    return *this;
  }
  WalkTree& link(const std::string& relative, const std::string& target) {
    folder_of(relative);
    fs::create_symlink(target, root() / relative);
    return *this;
  }
  WalkTree& unreadable(const std::string& relative) {
    fs::permissions(root() / relative, fs::perms::none);
    unreadable_.push_back(relative);
    return *this;
  }

  // The names of a folder in the order the system lists them.
  std::vector<std::string> listing(const std::string& relative = "") const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root() / relative))
      out.push_back(entry.path().filename().string());
    return out;
  }

 private:
  void folder_of(const std::string& relative) {
    const fs::path parent = fs::path(relative).parent_path();
    if (!parent.empty())
      folder(parent.string());
  }
  // Every folder on the way may be read by anyone, whatever the umask.
  void open_up(const std::string& relative) {
    for (fs::path p = relative; !p.empty(); p = p.parent_path())
      fs::permissions(root() / p, fs::perms(0755));
  }

  TempDir dir_{"velkora-walk"};
  std::vector<std::string> unreadable_;
};

// Runs `check` in a child process that cannot read what its permissions forbid (as root it
// first becomes "nobody"), and gives back the text the check returned.
inline std::string run_unprivileged(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    std::string text;
    try {
      text = check();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0)
        ::_exit(3);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the unprivileged check did not finish");
  return out;
}

}  // namespace velkora::testing
