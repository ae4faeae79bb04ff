// save_download_file of a large body from a loopback server, against `curl -o` of the same
// body in the same run. Both run as child processes (`velkora-core invoke save_download_file`
// and curl), so each one's peak resident memory is its own.
//   build/benchmarks/save_download_bench [size in MiB, default 2048] [runs, default 3]
// Prints the median throughput and CPU time of each, the throughput ratio (target: at least
// 0.9x curl's; small sizes are dominated by the start of each process) and the
// core's peak resident memory at the full size and at an eighth of it (target: flat, the body
// is never held whole).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/fd_io.h"
#include "common/json_text.h"
#include "common/number_text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velkora::fixed_text;
using velkora::UniqueFd;
using velkora::bench::ChildRun;
using velkora::bench::print;
using velkora::bench::run_child;

constexpr uint64_t kMiB = 1 << 20;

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
        const ssize_t n = velkora::read_some(fd.get(), buffer, sizeof buffer);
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size_mib = argc > 1 ? std::max(1ULL, std::strtoull(argv[1], nullptr, 10)) : 2048;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const uint64_t size = size_mib * kMiB;

  std::string pattern = (fs::temp_directory_path() / "velkora-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const fs::path dir = pattern;
  BodyServer server;

  // Runs one download into `out` and checks that the whole body arrived.
  const auto download = [&](const std::vector<std::string>& argv, const fs::path& out,
                            uint64_t bytes) {
    const ChildRun run = run_child(argv);
    std::error_code ec;
    const bool whole = run.status == 0 && fs::file_size(out, ec) == bytes;
    fs::remove(out, ec);
    if (!whole)
      throw std::runtime_error(argv[0] + " did not save the whole body");
    return run;
  };
  const auto save = [&](uint64_t bytes) {
    const fs::path out = dir / "saved.bin";
    const velkora::json args{{"url", server.url(bytes)}, {"outputPath", out.string()}};
    return download({VELKORA_CORE_EXE, "invoke", "save_download_file", velkora::to_json_text(args)},
                    out, bytes);
  };
  const auto curl = [&](uint64_t bytes) {
    const fs::path out = dir / "curled.bin";
    return download({"curl", "-s", "-o", out.string(), server.url(bytes)}, out, bytes);
  };

  std::vector<double> core_times;
  std::vector<double> curl_times;
  std::vector<double> core_cpu;
  std::vector<double> curl_cpu;
  long core_peak = 0;
  try {
    save(kMiB);  // warm up both, and the page cache's free lists
    curl(kMiB);
    for (int i = 0; i < runs; ++i) {
      const ChildRun c = curl(size);
      const ChildRun s = save(size);
      curl_times.push_back(c.seconds);
      core_times.push_back(s.seconds);
      curl_cpu.push_back(c.cpu_seconds);
      core_cpu.push_back(s.cpu_seconds);
      core_peak = std::max(core_peak, s.peak_rss_kib);
    }
  } catch (const std::exception& e) {
    print(std::string("failed: ") + e.what());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }
  const long small_peak = save(std::max<uint64_t>(size / 8, kMiB)).peak_rss_kib;
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double mib = static_cast<double>(size_mib);
  const double core_rate = mib / median(core_times);
  const double curl_rate = mib / median(curl_times);
  print("body: " + std::to_string(size_mib) + " MiB over loopback, written to " +
        fs::temp_directory_path().string() + "; median of " + std::to_string(runs) + " runs");
  // CPU time per GiB says less about the link than throughput, and more about the client on a
  // busy machine, where wall time swings.
  const auto cpu_per_gib = [&](const std::vector<double>& cpu) {
    return fixed_text(median(cpu) / (mib / 1024), 2) + " CPU s/GiB";
  };
  print("curl -o:            " + fixed_text(curl_rate, 0) + " MiB/s, " + cpu_per_gib(curl_cpu));
  print("save_download_file: " + fixed_text(core_rate, 0) + " MiB/s, " + cpu_per_gib(core_cpu));
  print("ratio: save_download_file runs at " + fixed_text(core_rate / curl_rate, 2) +
        "x curl's throughput (target: at least 0.9x)");
  print("core peak RSS: " + fixed_text(static_cast<double>(core_peak) / 1024, 1) + " MiB at " +
        std::to_string(size_mib) + " MiB, " +
        fixed_text(static_cast<double>(small_peak) / 1024, 1) + " MiB at " +
        std::to_string(std::max<uint64_t>(size_mib / 8, 1)) + " MiB (target: flat)");
  return 0;
}
