#pragma once

// A `velkora-core invoke` run in a process of its own, to be killed in the middle of a write.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "build_paths.h"
#include "common/process.h"

namespace velkora::testing {

class WriterChild {
 public:
  WriterChild(const std::string& command, const std::string& args_json,
              std::vector<std::pair<std::string, std::string>> env = {})
      : child_(Child::spawn(ProcessSpec{.program = VELKORA_CORE_EXE,
                                        .args = {"invoke", command, args_json},
                                        .env = std::move(env),
                                        .stdout_mode = Stdio::Null,
                                        .stderr_mode = Stdio::Null})) {}
  ~WriterChild() { kill(); }
  WriterChild(const WriterChild&) = delete;
  WriterChild& operator=(const WriterChild&) = delete;

  // The file of `folder` whose name `matches` and that holds more than `bytes`, once there is
  // one (waited for up to a minute, and only while the child runs); an empty path, with a
  // test failure, when there is none.
  std::filesystem::path wait_for_file(const std::filesystem::path& folder,
                                      const std::function<bool(std::string_view)>& matches,
                                      uintmax_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline && !child_.try_wait()) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code size_error;
        const uintmax_t size = std::filesystem::file_size(it->path(), size_error);
        if (matches(it->path().filename().native()) && !size_error && size > bytes)
          return it->path();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the child wrote no such file in " << folder;
    return {};
  }

  // SIGKILL, then reaped: the child ends without any clean-up of its own.
  void kill() {
    if (ended_)
      return;
    child_.kill();
    child_.wait();
    ended_ = true;
  }

 private:
  Child child_;
  bool ended_ = false;
};

}  // namespace velkora::testing
