// velkora_upload_file against `curl -T`: the same file PUT to the same loopback sink, in the
// same run, turn about.
//   build/benchmarks/upload_bench [MiB ...] [--runs N]
// Sizes in MiB (default: 256 2048), N runs of each program per size (default 3). The core runs
// as the headless harness (`velkora-core invoke velkora_upload_file …`), so each upload is a
// process of its own, like curl's, and the peak resident memory of each is its own. Prints per
// size the median throughput of each, their ratio (the goal is at least 0.9), and the peak
// memory of each; last, how the core's peak memory changed from the smallest size to the
// largest (the goal: flat).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.h"
#include "common/number_text.h"
#include "common/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Accepts PUTs on 127.0.0.1, one thread per connection: reads the head and the body that its
// Content-Length announces (answering "100 Continue" when asked), drops the bytes, answers 200.
class Sink {
 public:
  Sink() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the sink could not listen");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The body bytes of the last request that ended.
  uint64_t last_body() const { return last_body_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  static bool send_all(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::vector<char> buffer(1 << 20);
    std::string head;
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) {
        ::close(fd);
        return;
      }
      head.append(buffer.data(), static_cast<size_t>(n));
      head_end = head.find("\r\n\r\n");
    }
    std::string lower = head.substr(0, head_end);
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    uint64_t length = 0;
    const size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) {
      const size_t from = lower.find_first_not_of(' ', at + 17);
      length =
          velkora::parse_integer<uint64_t>(lower.substr(from, lower.find("\r\n", from) - from));
    }
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos)
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    uint64_t received = head.size() - (head_end + 4);
    while (received < length) {
      const ssize_t n =
          ::read(fd, buffer.data(),
                 static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - received)));
      if (n <= 0)
        break;
      received += static_cast<uint64_t>(n);
    }
    last_body_ = received;
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> last_body_{0};
};

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
};

// `--measure program args…`: runs the program with its standard output dropped and prints
// "{seconds} {peak resident KiB} {exit code}". Being the program's only child, this process's
// record of its children's peak memory is the program's own.
int measure(int argc, char** argv) {
  velkora::ProcessSpec spec{argv[2], std::vector<std::string>(argv + 3, argv + argc)};
  spec.stdout_mode = velkora::Stdio::Null;
  spec.stderr_mode = velkora::Stdio::Inherit;
  const auto start = Clock::now();
  velkora::Child child = velkora::Child::spawn(spec);
  const velkora::ExitStatus status = child.wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  print(velkora::fixed_text(seconds, 6) + " " + std::to_string(usage.ru_maxrss) + " " +
        std::to_string(status.success() ? 0 : 1));
  return 0;
}

Measured run_measured(const std::vector<std::string>& command,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> args{"--measure"};
  args.insert(args.end(), command.begin(), command.end());
  const velkora::CapturedOutput out = velkora::run_capture(
      velkora::ProcessSpec{fs::read_symlink("/proc/self/exe").string(), args, env});
  double seconds = 0;
  long kib = 0;
  int failed = 1;
  if (std::sscanf(out.stdout_bytes.c_str(), "%lf %ld %d", &seconds, &kib, &failed) != 3 || failed)
    throw std::runtime_error(command[0] + " failed: " + out.stderr_bytes);
  return {seconds, static_cast<double>(kib) / 1024.0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void write_file(const fs::path& path, uint64_t mib) {
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uint64_t i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0)
    return measure(argc, argv);

  std::vector<uint64_t> sizes;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      sizes.push_back(velkora::parse_integer<uint64_t>(argv[i]));
  }
  if (sizes.empty())
    sizes = {256, 2048};

  std::string pattern = (fs::temp_directory_path() / "velkora-upload-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const fs::path dir = pattern;
  const std::vector<std::pair<std::string, std::string>> env{
      {"XDG_DATA_HOME", (dir / "data").string()}};
  Sink sink;

  std::map<uint64_t, double> core_peak;
  int status = 0;
  try {
    for (const uint64_t mib : sizes) {
      const fs::path file = dir / "upload.bin";
      write_file(file, mib);
      const std::string url = sink.url("/bucket/upload.bin?X-Amz-Signature=bench");
      const std::string args =
          velkora::to_json_text(velkora::json{{"srcPath", file.string()},
                                              {"uploadUrl", url},
                                              {"contentType", "application/octet-stream"},
                                              {"progressId", "upload-bench"}});
      std::vector<double> curl_rate, core_rate, curl_mib, core_mib;
      for (int r = 0; r < runs; ++r) {
        const Measured curl =
            run_measured({"curl", "-sS", "-f", "-T", file.string(), "-o", "/dev/null", url}, env);
        if (sink.last_body() != mib << 20)
          throw std::runtime_error("curl's upload arrived short");
        const Measured core =
            run_measured({VELKORA_CORE_EXE, "invoke", "velkora_upload_file", args}, env);
        if (sink.last_body() != mib << 20)
          throw std::runtime_error("the core's upload arrived short");
        curl_rate.push_back(static_cast<double>(mib) / curl.seconds);
        core_rate.push_back(static_cast<double>(mib) / core.seconds);
        curl_mib.push_back(curl.peak_mib);
        core_mib.push_back(core.peak_mib);
      }
      fs::remove(file);
      const double curl_median = median(curl_rate);
      const double core_median = median(core_rate);
      core_peak[mib] = median(core_mib);
      print(std::to_string(mib) + " MiB, median of " + std::to_string(runs) + " runs each:");
      print("  curl -T:             " + velkora::fixed_text(curl_median, 0) + " MiB/s, peak RSS " +
            velkora::fixed_text(median(curl_mib), 1) + " MiB");
      print("  velkora_upload_file: " + velkora::fixed_text(core_median, 0) + " MiB/s, peak RSS " +
            velkora::fixed_text(core_peak[mib], 1) + " MiB");
      print("  throughput ratio: " + velkora::fixed_text(core_median / curl_median, 2) +
            "x curl (goal >= 0.90)");
    }
    if (core_peak.size() > 1) {
      const auto& [small, small_peak] = *core_peak.begin();
      const auto& [large, large_peak] = *core_peak.rbegin();
      print("core peak RSS " + std::to_string(large) + " MiB vs " + std::to_string(small) +
            " MiB: " + velkora::fixed_text(large_peak / small_peak, 2) + "x (goal: flat, 1.00)");
    }
  } catch (const std::exception& e) {
    std::fputs((std::string(e.what()) + "\n").c_str(), stderr);
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
