// transcript_search with 1 to 3 prefix terms and the page's limit of 500, over a generated
// corpus of 100,000 utterances (or as many as asked), against the `sqlite3` command-line shell
// running the same statement (the match expression and limit written in as literals) on the
// same database file, both with a warm cache.
//   build/benchmarks/transcript_search_bench [utterances] [queries] [repeats]
//   build/benchmarks/transcript_search_bench 1000000      (by hand: builds a 1M corpus first)
// The shell's `.timer` reports each statement's processor time (user + system) to the
// microsecond but its wall time only to the millisecond, so both sides are compared on
// processor time; the index's wall times are printed beside them (they match while nothing
// waits for the disk). The shell's figure covers preparing, running and printing each
// statement's rows; the index's covers the whole command: reading the arguments, building the
// match expression, running the statement and writing the JSON answer.
// Target: at most 1.2 times the shell's time at p50 and at p99.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/number_text.h"
#include "common/process.h"
#include "shell/dispatcher.h"
#include "transcript_corpus.h"
#include "transcript_search/index_sql.h"
#include "transcript_search/transcript_index.h"

namespace {

namespace fs = std::filesystem;
namespace ts = velkora::transcript_search;
using velkora::fixed_text;
using velkora::bench::print;

constexpr size_t kUtterancesPerTranscript = 500;
constexpr uint32_t kLimit = 500;
constexpr size_t kBlock = 25;  // queries per turn of each side

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::string ms(double seconds) {
  return fixed_text(seconds * 1e3, 3) + " ms";
}

// The search statement with its two parameters written in as SQL literals.
std::string literal_statement(const std::string& expression) {
  std::string sql = ts::sql::kSearchSql;
  std::string quoted = "'";
  for (const char c : expression)
    quoted += c == '\'' ? std::string("''") : std::string(1, c);
  quoted += "'";
  sql.replace(sql.find("?1"), 2, quoted);
  sql.replace(sql.find("?2"), 2, std::to_string(kLimit));
  std::replace(sql.begin(), sql.end(), '\n', ' ');
  return sql + ";";
}

struct ShellTimes {
  std::vector<double> cpu;   // user + system, seconds
  std::vector<double> real;  // millisecond resolution
};

ShellTimes run_shell(const fs::path& db, const fs::path& script, const std::string& statements,
                     size_t expected) {
  std::ofstream(script) << ".output /dev/null\n.timer on\n" << statements;
  const velkora::ProcessSpec shell{
      "sqlite3", {"-batch", "-init", "/dev/null", db.string(), ".read '" + script.string() + "'"}};
  const velkora::CapturedOutput result = velkora::run_capture(shell);
  ShellTimes times;
  std::istringstream lines(result.stdout_bytes);
  std::string line;
  while (std::getline(lines, line)) {
    double real = 0, user = 0, sys = 0;
    if (std::sscanf(line.c_str(), "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3) {
      times.cpu.push_back(user + sys);
      times.real.push_back(real);
    }
  }
  if (times.cpu.size() != expected) {
    print("the sqlite3 shell timed " + std::to_string(times.cpu.size()) + " of " +
          std::to_string(expected) + " statements: " + result.stderr_bytes);
    std::exit(1);
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velkora;
  const size_t utterances =
      argc > 1 ? static_cast<size_t>(std::max(1L, std::atol(argv[1]))) : 100000;
  const size_t query_count = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 300;
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  std::string pattern = (fs::temp_directory_path() / "velkora-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const fs::path root = pattern;
  bench::FolderApp app(root);
  ManagedStates states;

  // The corpus, indexed transcript by transcript as the page does.
  bench::TranscriptCorpus corpus;
  const auto build_start = std::chrono::steady_clock::now();
  for (size_t done = 0, n = 0; done < utterances; ++n) {
    const size_t count = std::min(kUtterancesPerTranscript, utterances - done);
    ts::index_upsert(
        states.search, app,
        ts::UpsertRequest{"transcript-" + std::to_string(n), "asset-" + std::to_string(n / 4),
                          "Reel " + std::to_string(n / 4), std::nullopt, corpus.transcript(count)});
    done += count;
  }
  const double build_time =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();
  const fs::path db_path = root / ts::kDatabaseFileName;
  print("corpus: " + std::to_string(utterances) + " utterances indexed in " +
        fixed_text(build_time, 1) + " s; database " +
        fixed_text(static_cast<double>(fs::file_size(db_path)) / (1 << 20), 1) + " MiB");

  // Warms the cache, and counts the hits.
  const CommandRow* command = command_table().find("transcript_search");
  CommandContext ctx{app, states};
  const auto run_ours = [&](const std::string& query) {
    const Payload payload = json{{"query", query}, {"limit", kLimit}};
    return command->fn(Args("transcript_search", payload), ctx);
  };
  std::vector<std::string> queries;
  size_t total_hits = 0;
  for (size_t i = 0; i < query_count; ++i) {
    queries.push_back(corpus.query());
    const Answer answer = run_ours(queries.back());
    if (answer.kind != Answer::Kind::Json) {
      print("transcript_search failed: " + answer.text);
      return 1;
    }
    total_hits += json::parse(answer.text).size();
  }
  print("queries: " + std::to_string(query_count) + " of 1 to 3 prefix terms, each run " +
        std::to_string(repeats) + " times; " +
        fixed_text(static_cast<double>(total_hits) / static_cast<double>(query_count), 1) +
        " hits on average (limit " + std::to_string(kLimit) + ")");

  // The two sides take turns, block by block, so that both see the same load on the machine.
  const fs::path script = root / "statements.sql";
  ShellTimes shell;
  std::vector<double> our_cpu;
  std::vector<double> our_wall;
  for (size_t first = 0; first < queries.size(); first += kBlock) {
    const size_t last = std::min(queries.size(), first + kBlock);
    std::string statements;
    for (size_t i = first; i < last; ++i) {
      const std::string statement = literal_statement(*ts::match_expression(queries[i]));
      for (int r = 0; r < repeats; ++r)
        statements += statement + "\n";
    }
    const ShellTimes block =
        run_shell(db_path, script, statements, (last - first) * static_cast<size_t>(repeats));
    shell.cpu.insert(shell.cpu.end(), block.cpu.begin(), block.cpu.end());
    shell.real.insert(shell.real.end(), block.real.begin(), block.real.end());
    for (size_t i = first; i < last; ++i) {
      for (int r = 0; r < repeats; ++r) {
        const double cpu_start = thread_cpu_seconds();
        const auto wall_start = std::chrono::steady_clock::now();
        run_ours(queries[i]);
        our_wall.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
        our_cpu.push_back(thread_cpu_seconds() - cpu_start);
      }
    }
  }

  const double shell_p50 = percentile(shell.cpu, 0.5);
  const double shell_p99 = percentile(shell.cpu, 0.99);
  const double our_p50 = percentile(our_cpu, 0.5);
  const double our_p99 = percentile(our_cpu, 0.99);
  print("sqlite3 shell, processor time:     p50 " + ms(shell_p50) + ", p99 " + ms(shell_p99) +
        " (wall, to the ms: p50 " + ms(percentile(shell.real, 0.5)) + ", p99 " +
        ms(percentile(shell.real, 0.99)) + ")");
  print("transcript_search, processor time: p50 " + ms(our_p50) + ", p99 " + ms(our_p99) +
        " (wall: p50 " + ms(percentile(our_wall, 0.5)) + ", p99 " + ms(percentile(our_wall, 0.99)) +
        ")");
  print("ratio: transcript_search takes " + fixed_text(our_p50 / shell_p50, 2) + "x at p50, " +
        fixed_text(our_p99 / shell_p99, 2) + "x at p99 the shell's time (target: at most 1.2x)");

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
