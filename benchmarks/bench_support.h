#pragma once

// What every benchmark here shares: timing a body over several runs, and printing a line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace velkora::bench {

// The median wall-clock time of `runs` runs of `body`, in seconds.
template <class F>
double median_seconds(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

inline void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
}

}  // namespace velkora::bench
