// Deeply nested texts through the record reader (parse_json_document) against the JSON library's
// own parser on the same text.
//   build/benchmarks/json_depth_bench [rounds]
// Depth 16,000 (32 KB of brackets) is refused at level 513 by the record reader, which the
// library parses whole; depth 512 is the deepest text the reader accepts, as arrays and as
// objects. Each figure is the median over `rounds` (default 9) of the mean time of a batch of
// parses; prints both and their ratio.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/json_record.h"
#include "common/number_text.h"

namespace {

using velkora::bench::median;
using velkora::bench::print;
using Clock = std::chrono::steady_clock;

std::string nested(size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i)
    text += open;
  text += "1";
  for (size_t i = 0; i < depth; ++i)
    text += close;
  return text;
}

// Median over `rounds` of the mean seconds of one call, each round a batch lasting ~20 ms.
double seconds_per_call(int rounds, const std::function<void()>& call) {
  size_t batch = 1;
  for (;;) {
    const auto start = Clock::now();
    for (size_t i = 0; i < batch; ++i)
      call();
    if (Clock::now() - start > std::chrono::milliseconds(20) || batch >= (size_t{1} << 20))
      break;
    batch *= 2;
  }
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (size_t i = 0; i < batch; ++i)
      call();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count() /
                    static_cast<double>(batch));
  }
  return median(std::move(times));
}

bool compare(int rounds, const std::string& name, const std::string& text, bool refused) {
  bool ok = true;
  size_t sink = 0;  // keeps the parses from being optimised away
  const double reader = seconds_per_call(rounds, [&] {
    try {
      sink += velkora::parse_json_document(text).value.size();
      ok = ok && !refused;
    } catch (const velkora::JsonReadError&) {
      ok = ok && refused;
    }
  });
  const double library =
      seconds_per_call(rounds, [&] { sink += velkora::json::parse(text).size(); });
  print(name + " (" + std::to_string(text.size()) + " bytes)");
  print(std::string("  record reader: ") + velkora::fixed_text(reader * 1e6, 1) + " us" +
        (refused ? " (refused: \"nesting deeper than 512 levels\")" : ""));
  print("  JSON library:  " + velkora::fixed_text(library * 1e6, 1) + " us");
  print("  ratio: " + velkora::fixed_text(reader / library, 2) +
        "x the library's time (goal: at most 20x)");
  if (!ok || sink == 0)
    std::fputs("unexpected result\n", stderr);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  bool ok = compare(rounds, "arrays nested 16,000 deep", nested(16'000, "[", "]"), true);
  ok = compare(rounds, "arrays nested 512 deep", nested(512, "[", "]"), false) && ok;
  ok = compare(rounds, "objects nested 512 deep", nested(512, "{\"key\":", "}"), false) && ok;
  return ok ? 0 : 1;
}
