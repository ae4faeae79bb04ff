// One 64 MiB line through read_lines against drain_pipe (which reads it whole), both from a pipe
// that another thread fills.
//   build/benchmarks/line_reader_bench [runs]
// The line is what ffmpeg's statistics make of a long render's error output: updates ended by
// "\r" and a single line feed at the end. Prints the median time of each (default 5 runs) and
// their ratio.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/fd_io.h"
#include "common/number_text.h"
#include "common/process.h"

namespace {

using velkora::bench::median;
using velkora::bench::print;
using velkora::bench::seconds_since;

constexpr size_t kLineBytes = 64 * 1024 * 1024;

// Seconds that `consume` takes to read `bytes` from a pipe written by another thread.
double timed_read(const std::string& bytes, const std::function<void(int)>& consume) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&bytes, fd = velkora::UniqueFd(fds[1])] {
    if (velkora::write_all(fd.get(), bytes) != 0)
      std::perror("write");
  });
  consume(fds[0]);
  writer.join();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velkora;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  std::string line;
  line.reserve(kLineBytes + 128);
  for (int frame = 0; line.size() < kLineBytes; ++frame) {
    line += "frame=" + std::to_string(frame) +
            " fps=25 q=28.0 size=    1024kB time=00:00:40.00 bitrate= 209.7kbits/s speed=1.0x\r";
  }
  line.resize(kLineBytes - 1);
  line += '\n';

  std::vector<double> whole;
  std::vector<double> lines;
  for (int i = 0; i < runs; ++i) {
    size_t read_bytes = 0;
    whole.push_back(timed_read(line, [&](int fd) { read_bytes = drain_pipe(fd).size(); }));
    size_t kept = 0;
    size_t count = 0;
    lines.push_back(timed_read(line, [&](int fd) {
      read_lines(fd, [&](std::string&& l) {
        kept = l.size();
        ++count;
      });
    }));
    if (read_bytes != line.size() || count != 1 || kept != kLineTailLimit) {
      std::fputs("unexpected result\n", stderr);
      return 1;
    }
  }

  const double whole_median = median(whole);
  const double lines_median = median(lines);
  print("one 64 MiB line (\"\\r\"-separated updates) through a pipe, median of " +
        std::to_string(runs));
  print("drain_pipe: " + fixed_text(whole_median * 1e3, 1) + " ms");
  print("read_lines: " + fixed_text(lines_median * 1e3, 1) + " ms (hands over the last " +
        std::to_string(kLineTailLimit / 1024) + " KiB)");
  print("ratio: read_lines takes " + fixed_text(lines_median / whole_median, 2) +
        "x the time of drain_pipe (goal: at most 1.50x)");
  return 0;
}
