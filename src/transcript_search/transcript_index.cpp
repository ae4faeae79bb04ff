/*
 * Keeps a full-text index of utterances in SQLite and answers keyword queries from it. The
 * functions that touch the database lock the SearchDb mutex, get the shared connection from
 * open_connection and work through small statement helpers, which turn SQLite result codes into
 * CommandError with a context prefix. Writes run inside a WriteTransaction, while reads go through
 * for_each_row, which hands rows to a RowReader. Typed text becomes an FTS5 expression in
 * match_expression before it reaches the database. The commands registered at the end turn JSON
 * arguments into these calls and the results back into JSON.
 */
#include "transcript_search/transcript_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "common/app_data_dir.h"
#include "common/command_error.h"
#include "common/fd_io.h"
#include "common/log.h"
#include "common/process.h"
#include "common/utf8.h"
#include "shell/command_routes.h"
#include "transcript_search/index_sql.h"

namespace velkora {

// sqlite3_close_v2 ignores null and, if statements are still open, puts off the real close until
// the last one is finalized.
void close_search_connection(sqlite3* connection) noexcept {
  sqlite3_close_v2(connection);
}

namespace transcript_search {
namespace {

using Connection = decltype(SearchDb::connection);
using Statement = UniqueHandle<sqlite3_stmt*, &sqlite3_finalize>;
using namespace sql;

constexpr int kBusyTimeoutMs = 5000;

// The text comes from the connection's latest error, so this must be called before any other
// SQLite call on `db` can replace it.
[[noreturn]] void fail(std::string_view context, sqlite3* db) {
  throw CommandError(std::string(context) + ": " + sqlite3_errmsg(db));
}

void check(int rc, std::string_view context, sqlite3* db) {
  if (rc != SQLITE_OK)
    fail(context, db);
}

// The open connection, opening the database when none is held. A connection is only kept once
// its schema is in place.
sqlite3* open_connection(SearchDb& db, const AppHandle& app) {
  // The caller must hold db.mutex: this reads and sets db.connection, and SQLITE_OPEN_NOMUTEX
  // below leaves the connection without a lock of its own.
  if (db.connection)
    return db.connection.get();
  std::filesystem::path dir;
  try {
    dir = app.app_data_dir();
  } catch (const std::exception& e) {
    throw CommandError(std::string("app data dir: ") + e.what());
  }
  if (dir.empty())
    throw CommandError(std::string("app data dir: ") + kNoAppDataDirText);
  if (const int err = create_app_data_dir(dir); err != 0)
    throw CommandError("mkdir " + debug_quoted(dir.native()) + ": " + os_error_text(err));

  const std::filesystem::path path = dir / kDatabaseFileName;
  // SQLite would create the file readable by everyone; its journals take the file's mode. An
  // empty file is a new database to it.
  (void)UniqueFd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, kAppDataFileMode));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is owned before rc is looked at;
  // the throw below would otherwise leak it.
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    // raw is null when SQLite could not allocate the connection; then only the result code can
    // supply a text.
    throw CommandError("open " + debug_quoted(path.native()) + ": " +
                       (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // Set before the schema runs, so that even the first statement waits for another connection's
  // lock instead of failing at once.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);
  check(sqlite3_exec(raw, kSchemaSql, nullptr, nullptr, nullptr), "init schema", raw);
  // Until this move the local handle owns the connection and closes it on a throw. Moving the
  // handle does not change the pointer, so raw stays valid for the caller.
  db.connection = std::move(connection);
  return raw;
}

// Only the first statement of `sql` is compiled, so a text holding several, such as kClearSql, has
// to go through run_batch instead.
Statement prepare(sqlite3* db, const char* sql, std::string_view context) {
  sqlite3_stmt* raw = nullptr;
  Statement statement;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  statement.reset(raw);
  check(rc, context, db);
  return statement;
}

// The statement keeps a pointer to the text until it is finalized or the parameter bound again.
void bind_value(sqlite3* db, const Statement& s, int index, std::string_view text,
                std::string_view context) {
  check(sqlite3_bind_text64(s.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8),
        context, db);
}

// A missing value is bound as NULL, which the COALESCE in kUpsertAssetSql reads as "keep what is
// stored". A present one is bound by pointer, so the optional must outlive the run.
void bind_value(sqlite3* db, const Statement& s, int index, const std::optional<std::string>& text,
                std::string_view context) {
  if (text) {
    bind_value(db, s, index, std::string_view(*text), context);
  } else {
    check(sqlite3_bind_null(s.get(), index), context, db);
  }
}

void bind_value(sqlite3* db, const Statement& s, int index, int64_t value,
                std::string_view context) {
  check(sqlite3_bind_int64(s.get(), index, value), context, db);
}

// Runs a statement that gives no rows, and makes it ready to run again.
void run(sqlite3* db, const Statement& s, std::string_view context) {
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    // The message is copied before the reset, since a further SQLite call may change the
    // connection's error.
    CommandError error(std::string(context) + ": " + sqlite3_errmsg(db));
    sqlite3_reset(s.get());
    throw error;
  }
  // A reset keeps the bound parameters; index_upsert relies on this to bind the ids once for all
  // rows.
  sqlite3_reset(s.get());
}

void run_batch(sqlite3* db, const char* sql, std::string_view context) {
  check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), context, db);
}

// A write transaction that rolls back unless committed, so a failure leaves what was there.
class WriteTransaction {
 public:
  // IMMEDIATE takes the write lock here, so waiting for another writer happens before any row is
  // changed. If it throws, the object was never constructed and no destructor runs, which is right
  // as no transaction was opened.
  WriteTransaction(sqlite3* db, std::string_view context) : db_(db) {
    run_batch(db, "BEGIN IMMEDIATE", context);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit(std::string_view context) {
    // The flag is set only after COMMIT succeeds. A COMMIT that fails because the database is busy
    // leaves the transaction open, and the destructor then rolls it back.
    run_batch(db_, "COMMIT", context);
    committed_ = true;
  }

  ~WriteTransaction() {
    // Some failures (a full disk, an I/O error) have already rolled back by themselves.
    if (committed_ || sqlite3_get_autocommit(db_) != 0)
      return;
    // A destructor must not throw, least of all while another exception is unwinding, so a failed
    // rollback is only logged.
    if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
      log_error("transcript_search", std::string("rollback failed: ") + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  bool committed_ = false;
};

// The words fit the sentence built in RowReader::expect; SQLITE_NULL falls to the default.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

// Columns are read strictly: a value of another storage class fails the read instead of being
// converted.
class RowReader {
 public:
  // Nothing is copied: the connection, the statement and the text behind `context` must all
  // outlive the reader.
  RowReader(sqlite3* db, const Statement& s, std::string_view context)
      : db_(db), s_(s.get()), context_(context) {}

  std::string text(int column) const {
    expect(column, SQLITE_TEXT, "text");
    return text_value(column);
  }

  std::optional<std::string> optional_text(int column) const {
    if (sqlite3_column_type(s_, column) == SQLITE_NULL)
      return std::nullopt;
    expect(column, SQLITE_TEXT, "text or NULL");
    return text_value(column);
  }

  int64_t integer(int column) const {
    expect(column, SQLITE_INTEGER, "an integer");
    return sqlite3_column_int64(s_, column);
  }

 private:
  void expect(int column, int type, const char* wanted) const {
    // The type is asked before the value is fetched, because SQLite leaves it undefined after a
    // conversion. An integer in the speaker column of a search gives "collect hits: column 4
    // (speaker) holds an integer, expected text or NULL".
    const int actual = sqlite3_column_type(s_, column);
    if (actual == type)
      return;
    const char* name = sqlite3_column_name(s_, column);
    throw CommandError(std::string(context_) + ": column " + std::to_string(column) + " (" +
                       (name != nullptr ? name : "?") + ") holds " + storage_class_name(actual) +
                       ", expected " + wanted);
  }

  std::string text_value(int column) const {
    const auto* bytes = sqlite3_column_text(s_, column);
    if (bytes == nullptr)  // out of memory while converting
      fail(context_, db_);
    // The length is asked after the text, so it counts the UTF-8 bytes just fetched, and a NUL
    // inside the text does not cut it short.
    return std::string(reinterpret_cast<const char*>(bytes),
                       static_cast<size_t>(sqlite3_column_bytes(s_, column)));
  }

  sqlite3* db_;
  sqlite3_stmt* s_;
  std::string_view context_;
};

// Steps through every row; `read` takes each one. A failure on any row fails the whole read.
template <class F>
void for_each_row(sqlite3* db, const Statement& s, std::string_view context, F&& read) {
  // One reader serves all rows, since it reads whichever row the statement stands on. `read` must
  // copy what it keeps, as the next step invalidates the row's memory.
  const RowReader row(db, s, context);
  for (;;) {
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE)
      return;
    if (rc != SQLITE_ROW)
      fail(context, db);
    read(row);
  }
}

// Number characters outside the decimal digits count too, such as a superscript two. Quotation
// marks and apostrophes do not pass, which match_expression depends on for its quoting.
bool is_term_character(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
    return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

// For the query rock & roll rock, the lone & leaves an empty term and the second rock is a repeat,
// so the result is "rock"* "roll"*. FTS5 reads the space between terms as AND.
std::optional<std::string> match_expression(std::string_view query) {
  std::string expression;
  std::string term;
  std::unordered_set<std::string> kept;
  const auto end_term = [&] {
    // The order matters: the insert comes last, so it records a term only when it is not empty and
    // there is room. Words are compared byte for byte, so Rock and rock are two terms.
    if (term.empty() || kept.size() == kMaxQueryTerms || !kept.insert(term).second) {
      term.clear();
      return;
    }
    if (!expression.empty())
      expression += ' ';
    // No quotation mark survives the filter, so the term needs no escaping; the quotes keep
    // words such as OR and NEAR from acting as operators.
    expression += '"';
    expression += term;
    expression += "\"*";
    term.clear();
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(query.data());
  const auto length = static_cast<int64_t>(query.size());
  int64_t i = 0;
  while (i < length) {
    const int64_t start = i;
    UChar32 c = 0;
    // Moves i past the whole character, or past the ill-formed bytes with c negative, so the loop
    // advances in either case.
    U8_NEXT(bytes, i, length, c);
    if (c < 0)
      continue;  // not UTF-8: neither part of a term nor a separator
    if (u_isUWhiteSpace(c)) {
      end_term();
    } else if (is_term_character(c)) {
      // Copies the character's original bytes from start up to i, two of them for é, without
      // encoding it again.
      term.append(query.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  // The last word has no white space after it to end it.
  end_term();
  if (expression.empty())
    return std::nullopt;
  return expression;
}

uint64_t index_upsert(SearchDb& db, const AppHandle& app, const UpsertRequest& request) {
  std::lock_guard lock(db.mutex);
  sqlite3* c = open_connection(db, app);
  // One transaction: one journal sync for the whole transcript, and a failure part-way leaves
  // the previous rows in place. The transcript is still marked only after all rows are stored.
  WriteTransaction transaction(c, "begin transaction");
  {
    const Statement s = prepare(c, kUpsertAssetSql, "upsert asset");
    bind_value(c, s, 1, std::string_view(request.asset_id), "upsert asset");
    bind_value(c, s, 2, request.asset_name, "upsert asset");
    bind_value(c, s, 3, request.cover, "upsert asset");
    run(c, s, "upsert asset");
  }
  {
    // The utt table has no unique key, so without this delete a second upsert would add the
    // utterances again beside the old ones.
    const Statement s = prepare(c, kDeleteTranscriptSql, "clear old rows");
    bind_value(c, s, 1, std::string_view(request.transcript_id), "clear old rows");
    run(c, s, "clear old rows");
  }
  {
    const Statement s = prepare(c, kInsertUtteranceSql, "prepare insert");
    // These two stay bound across the resets in run; only parameters 3 to 6 change per utterance.
    bind_value(c, s, 1, std::string_view(request.asset_id), "insert utterance");
    bind_value(c, s, 2, std::string_view(request.transcript_id), "insert utterance");
    for (const UtteranceIn& u : request.utterances) {
      if (trim_unicode_whitespace(u.text).empty())
        continue;
      bind_value(c, s, 3, u.start_ms, "insert utterance");
      bind_value(c, s, 4, u.end_ms, "insert utterance");
      // Speaker and text are bound by pointer into u, which lives until run has stepped the
      // statement; the next round binds them anew before stepping again.
      bind_value(c, s, 5, u.speaker, "insert utterance");
      bind_value(c, s, 6, std::string_view(u.text), "insert utterance");
      run(c, s, "insert utterance");
    }
  }
  {
    // transcript_id is the primary key, so a repeated upsert replaces the mark and records the
    // latest asset id.
    const Statement s = prepare(c, kMarkIndexedSql, "mark indexed");
    bind_value(c, s, 1, std::string_view(request.transcript_id), "mark indexed");
    bind_value(c, s, 2, std::string_view(request.asset_id), "mark indexed");
    run(c, s, "mark indexed");
  }
  transaction.commit("commit");
  // Three utterances of which one is blank store two rows and still answer 3.
  return request.utterances.size();
}

std::vector<std::string> indexed_ids(SearchDb& db, const AppHandle& app) {
  std::lock_guard lock(db.mutex);
  sqlite3* c = open_connection(db, app);
  const Statement s = prepare(c, kListIndexedSql, "prepare");
  std::vector<std::string> ids;
  for_each_row(c, s, "collect", [&](const RowReader& row) { ids.push_back(row.text(0)); });
  return ids;
}

std::vector<HitOut> search(SearchDb& db, const AppHandle& app, std::string_view query,
                           std::optional<uint32_t> limit) {
  // Built before the lock is taken, so a query without terms does not wait for a running command.
  // It must also outlive the statement below, which holds a pointer to its text.
  const std::optional<std::string> expression = match_expression(query);
  if (!expression)
    return {};
  // No limit gives 500, 5000 gives 2000, and 0 stays 0, which returns no rows.
  const uint32_t effective_limit = std::min(limit.value_or(kDefaultSearchLimit), kMaxSearchLimit);

  std::lock_guard lock(db.mutex);
  sqlite3* c = open_connection(db, app);
  const Statement s = prepare(c, kSearchSql, "prepare search");
  bind_value(c, s, 1, std::string_view(*expression), "search query");
  bind_value(c, s, 2, static_cast<int64_t>(effective_limit), "search query");
  std::vector<HitOut> hits;
  for_each_row(c, s, "collect hits", [&](const RowReader& row) {
    // The column numbers follow the select list of kSearchSql and must change with it. Columns 6
    // and 7 are subqueries that give NULL when the asset has no row or no value, hence the
    // optional reads.
    HitOut hit;
    hit.asset_id = row.text(0);
    hit.transcript_id = row.text(1);
    hit.start_ms = row.integer(2);
    hit.end_ms = row.integer(3);
    hit.speaker = row.optional_text(4);
    hit.snippet = row.text(5);
    hit.asset_name = row.optional_text(6);
    hit.cover = row.optional_text(7);
    hits.push_back(std::move(hit));
  });
  return hits;
}

void clear(SearchDb& db, const AppHandle& app) {
  std::lock_guard lock(db.mutex);
  sqlite3* c = open_connection(db, app);
  // Both deletes or neither: emptied utterances with their marks kept would hide those
  // transcripts from search for good, since the page never sends a marked transcript again.
  WriteTransaction transaction(c, "clear");
  // sqlite3_exec runs both statements of the text and stops at the first that fails, leaving the
  // transaction to undo the rest.
  run_batch(c, kClearSql, "clear");
  transaction.commit("clear");
}

// Keys come out in the order they are set here, and a missing value is written as null rather than
// left out.
ordered_json to_json(const HitOut& hit) {
  const auto optional_text = [](const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json out = ordered_json::object();
  out["asset_id"] = hit.asset_id;
  out["asset_name"] = optional_text(hit.asset_name);
  out["cover"] = optional_text(hit.cover);
  out["transcript_id"] = hit.transcript_id;
  out["start_ms"] = hit.start_ms;
  out["end_ms"] = hit.end_ms;
  out["speaker"] = optional_text(hit.speaker);
  out["snippet"] = hit.snippet;
  return out;
}

}  // namespace transcript_search

// Argument names are camelCase here, while the keys inside utterances and hits are snake_case. A
// CommandError from the index passes through these handlers uncaught.
void register_transcript_search_commands(CommandTable& table) {
  using namespace transcript_search;
  table.add("transcript_index_upsert", CommandKind::Sync,
            [](const Args& args, CommandContext& ctx) {
              UpsertRequest request;
              request.transcript_id = args.get<std::string>("transcriptId");
              request.asset_id = args.get<std::string>("assetId");
              request.asset_name = args.get<std::optional<std::string>>("assetName");
              request.cover = args.get<std::optional<std::string>>("cover");
              request.utterances = args.get<std::vector<UtteranceIn>>("utterances");
              return Answer::of(json(index_upsert(ctx.states.search, ctx.app, request)));
            });
  table.add("transcript_indexed_ids", CommandKind::Sync, [](const Args&, CommandContext& ctx) {
    return Answer::of(json(indexed_ids(ctx.states.search, ctx.app)));
  });
  table.add("transcript_search", CommandKind::Sync, [](const Args& args, CommandContext& ctx) {
    const auto query = args.get<std::string>("query");
    const auto limit = args.get<std::optional<uint32_t>>("limit");
    ordered_json hits = ordered_json::array();
    for (const HitOut& hit : search(ctx.states.search, ctx.app, query, limit))
      hits.push_back(to_json(hit));
    return Answer::of(hits);
  });
  table.add("transcript_search_clear", CommandKind::Sync, [](const Args&, CommandContext& ctx) {
    clear(ctx.states.search, ctx.app);
    return Answer::null();
  });
}

}  // namespace velkora
