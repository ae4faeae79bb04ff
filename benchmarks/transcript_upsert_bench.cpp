// transcript_index_upsert of one transcript of 10,000 utterances, which runs in one
// transaction, against the same statements each committing by itself (one journal sync per
// utterance), each into its own database in a temporary folder on the same file system.
//   build/benchmarks/transcript_upsert_bench [runs] [utterances]
// Prints the time of each and their ratio (target: one transaction at least 50 times faster).
// The per-statement side runs once: at a few milliseconds per sync it takes minutes.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "common/number_text.h"
#include "common/unique_handle.h"
#include "transcript_corpus.h"
#include "transcript_search/index_sql.h"
#include "transcript_search/transcript_index.h"

namespace {

namespace fs = std::filesystem;
namespace ts = velkora::transcript_search;
using velkora::bench::median_seconds;
using velkora::bench::print;

using Connection = velkora::UniqueHandle<sqlite3*, &sqlite3_close_v2>;
using Statement = velkora::UniqueHandle<sqlite3_stmt*, &sqlite3_finalize>;

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(sqlite3_errmsg(db));
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &raw, nullptr), db);
  return Statement(raw);
}

void bind_text(sqlite3* db, const Statement& s, int index, const std::optional<std::string>& v) {
  check(v ? sqlite3_bind_text64(s.get(), index, v->data(), v->size(), SQLITE_STATIC, SQLITE_UTF8)
          : sqlite3_bind_null(s.get(), index),
        db);
}

void step(sqlite3* db, const Statement& s) {
  check(sqlite3_step(s.get()), db);
  check(sqlite3_reset(s.get()), db);
}

// The upsert's statements without a transaction around them: every statement its own commit.
void upsert_committing_each(const fs::path& path, const ts::UpsertRequest& request) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  const Connection db(raw);
  check(rc, raw);
  sqlite3_busy_timeout(raw, 5000);
  check(sqlite3_exec(raw, ts::sql::kSchemaSql, nullptr, nullptr, nullptr), raw);

  const Statement asset = prepare(raw, ts::sql::kUpsertAssetSql);
  bind_text(raw, asset, 1, request.asset_id);
  bind_text(raw, asset, 2, request.asset_name);
  bind_text(raw, asset, 3, request.cover);
  step(raw, asset);
  const Statement old_rows = prepare(raw, ts::sql::kDeleteTranscriptSql);
  bind_text(raw, old_rows, 1, request.transcript_id);
  step(raw, old_rows);
  const Statement insert = prepare(raw, ts::sql::kInsertUtteranceSql);
  bind_text(raw, insert, 1, request.asset_id);
  bind_text(raw, insert, 2, request.transcript_id);
  for (const ts::UtteranceIn& u : request.utterances) {
    check(sqlite3_bind_int64(insert.get(), 3, u.start_ms), raw);
    check(sqlite3_bind_int64(insert.get(), 4, u.end_ms), raw);
    bind_text(raw, insert, 5, u.speaker);
    bind_text(raw, insert, 6, u.text);
    step(raw, insert);
  }
  const Statement mark = prepare(raw, ts::sql::kMarkIndexedSql);
  bind_text(raw, mark, 1, request.transcript_id);
  bind_text(raw, mark, 2, request.asset_id);
  step(raw, mark);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velkora;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const size_t count = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 10000;
  std::string pattern = (fs::temp_directory_path() / "velkora-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const fs::path root = pattern;

  bench::TranscriptCorpus corpus;
  const ts::UpsertRequest request{"transcript-1", "asset-1", "A001_C002 interview", "covers/a.jpg",
                                  corpus.transcript(count)};

  // Each run replaces the transcript's rows, as a re-index does.
  bench::FolderApp app(root / "one-transaction");
  SearchDb db;
  ts::index_upsert(db, app, request);
  const double transaction_time = median_seconds(runs, [&] { ts::index_upsert(db, app, request); });
  print("one transaction:        " + fixed_text(transaction_time * 1e3, 1) + " ms (median of " +
        std::to_string(runs) + ") for " + std::to_string(count) + " utterances");

  const auto start = std::chrono::steady_clock::now();
  upsert_committing_each(root / "per-statement.sqlite", request);
  const double each_time =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  print("per-statement commits:  " + fixed_text(each_time * 1e3, 1) + " ms (one run)");
  print("ratio: one transaction is " + fixed_text(each_time / transaction_time, 1) +
        "x faster (target: at least 50x)");

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
