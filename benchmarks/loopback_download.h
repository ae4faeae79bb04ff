#pragma once

// What the download benchmarks share: a loopback server of large bodies, and running a child
// process with its time, CPU time and peak resident memory measured.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"

#include "common/fd_io.h"
#include "common/number_text.h"

extern char** environ;

namespace velkora::bench {

inline constexpr uint64_t kMiB = 1 << 20;

// Serves GET /body/<bytes>: that many bytes of a repeating pattern with their Content-Length,
// one connection at a time, each closed after its body.
class BodyServer {
 public:
  BodyServer() : pattern_(kMiB, '\0') {
    for (size_t i = 0; i < pattern_.size(); ++i)
      pattern_[i] = static_cast<char>((i * 131) & 0xFF);
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the body server could not listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  std::string url(uint64_t bytes) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/body/" + std::to_string(bytes);
  }

 private:
  void serve() {
    for (;;) {
      const UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd)
        return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read_some(fd.get(), buffer, sizeof buffer);
        if (n <= 0)
          break;
        head.append(buffer, static_cast<size_t>(n));
      }
      const size_t at = head.find("/body/");
      if (at == std::string::npos)
        continue;
      const uint64_t size = std::stoull(head.substr(at + 6));
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " +
          std::to_string(size) + "\r\nConnection: close\r\n\r\n";
      if (!send_all(fd.get(), answer))
        continue;
      for (uint64_t sent = 0; sent < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(pattern_.size(), size - sent));
        if (!send_all(fd.get(), std::string_view(pattern_).substr(0, n)))
          break;
        sent += n;
      }
    }
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::string pattern_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

// Downloads of `size` bytes by the core and by a baseline tool, each given as a function that
// downloads that many bytes in a child process and checks the result.
struct DownloadComparison {
  std::vector<double> core_seconds, core_cpu, baseline_seconds, baseline_cpu;
  long core_peak_kib = 0;   // the core's largest peak resident memory at `size`
  long small_peak_kib = 0;  // and at an eighth of it
};

// Warms both up at 1 MiB, runs both `runs` times at `size` (the baseline first each time),
// then the core once at an eighth of `size`. Throws what the functions throw.
template <class Core, class Baseline>
DownloadComparison compare_downloads(uint64_t size, int runs, Core&& core, Baseline&& baseline) {
  DownloadComparison out;
  core(kMiB);  // warm up both, and the page cache's free lists
  baseline(kMiB);
  for (int i = 0; i < runs; ++i) {
    const ChildRun b = baseline(size);
    const ChildRun c = core(size);
    out.baseline_seconds.push_back(b.seconds);
    out.baseline_cpu.push_back(b.cpu_seconds);
    out.core_seconds.push_back(c.seconds);
    out.core_cpu.push_back(c.cpu_seconds);
    out.core_peak_kib = std::max(out.core_peak_kib, c.peak_rss_kib);
  }
  out.small_peak_kib = core(std::max<uint64_t>(size / 8, kMiB)).peak_rss_kib;
  return out;
}

// "core peak RSS: … MiB at N MiB, … MiB at N/8 MiB (target: flat)".
inline std::string peak_memory_line(const DownloadComparison& runs, uint64_t size_mib) {
  const auto mib_text = [](long kib) { return fixed_text(static_cast<double>(kib) / 1024, 1); };
  return "core peak RSS: " + mib_text(runs.core_peak_kib) + " MiB at " + int_text(size_mib) +
         " MiB, " + mib_text(runs.small_peak_kib) + " MiB at " +
         int_text(std::max<uint64_t>(size_mib / 8, 1)) + " MiB (target: flat)";
}

}  // namespace velkora::bench
