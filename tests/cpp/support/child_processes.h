#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace velkora::testing {

// The processes whose parent is this process, running or not yet reaped, read from /proc.
// A test learns from it whether a child it had the code start is still there, without relying
// on the child having done anything itself (on a loaded machine it may not have run at all).
inline std::set<pid_t> child_processes() {
  std::set<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line))
      continue;  // ended while we looked
    // "pid (comm) state ppid …": the command name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::string state;
    long parent = 0;
    std::istringstream fields(line.substr(close + 1));
    if (fields >> state >> parent && parent == self)
      out.insert(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The children of this process that were not there in `before`.
inline std::set<pid_t> children_started_since(const std::set<pid_t>& before) {
  std::set<pid_t> out;
  for (const pid_t pid : child_processes()) {
    if (!before.contains(pid))
      out.insert(pid);
  }
  return out;
}

}  // namespace velkora::testing
