/*
 * Exercises the transcript index end to end on real SQLite files: how a typed query becomes a
 * match expression, how upserts, searches, listings and clears act on the stored rows, and how
 * failures leave the data. The fixture's helpers send typed requests through one lazily opened
 * connection, and hits are mostly compared as short strings built from transcript and start time.
 * A separate raw connection to the same file plants or inspects what the commands do not expose,
 * such as foreign tables, orphan rows and a refusing trigger. The last test goes through the
 * command layer instead, with JSON arguments and answers.
 */
#include "transcript_search/transcript_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/process.h"
#include "common/utf8.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/failure_text.h"
#include "support/temp_dir.h"

namespace velkora::transcript_search {
namespace {

namespace fs = std::filesystem;
using testing::DirApp;
using testing::failure_of;
using testing::TempDir;

// Builds an utterance that lasts one second, so a test names only its start: utterance(5000, ...)
// ends at 6000, which the expected JSON of the ranking test relies on. Within a transcript the
// start time also serves as the row's identity in the expected hits.
UtteranceIn utterance(int64_t start_ms, std::string text,
                      std::optional<std::string> speaker = std::nullopt) {
  return UtteranceIn{start_ms, start_ms + 1000, std::move(speaker), std::move(text)};
}

// A second connection to the same database file, for what the commands never do themselves.
class RawDb {
 public:
  // Opening creates a missing file but not missing folders, so a test that plants a database
  // before the first command has to create the data folder itself.
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The message is allocated by SQLite, so it is copied into a string first and freed before
      // the throw; nothing would free it afterwards.
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }
  // Column 0 of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(s, 0);
      // The column's text belongs to the statement and is valid only until the next step or the
      // finalize, hence the copy into the result.
      out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    // A statement left unfinalized would make sqlite3_close in the destructor refuse to close the
    // connection.
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Gives each test a temporary folder, an application whose data folder lies inside it, and an
// unopened SearchDb. Nothing is created up front, so a test can first put a file, a folder or a
// foreign database where the index will go.
class TranscriptIndex : public ::testing::Test {
 protected:
  // A data folder that does not exist yet: the first command creates it with its parents.
  fs::path data_dir() const { return tmp_.path() / "share" / "velkora"; }
  fs::path db_path() const { return data_dir() / kDatabaseFileName; }

  // Returns the count that index_upsert reports, which is the number of utterances given, blank
  // ones included, and not the number of rows stored. An asset name or cover left out is passed as
  // nullopt, which keeps the value already known.
  uint64_t upsert(const std::string& transcript, const std::string& asset,
                  std::vector<UtteranceIn> utterances,
                  std::optional<std::string> asset_name = std::nullopt,
                  std::optional<std::string> cover = std::nullopt) {
    return index_upsert(db_, app_,
                        UpsertRequest{transcript, asset, std::move(asset_name), std::move(cover),
                                      std::move(utterances)});
  }

  // Each hit as "transcript@start_ms".
  std::vector<std::string> found(const std::string& query,
                                 std::optional<uint32_t> limit = std::nullopt) {
    // The order of the hits is kept, so a caller that does not care about ranking has to compare
    // sets or expect a single hit.
    std::vector<std::string> out;
    for (const HitOut& hit : search(db_, app_, query, limit))
      out.push_back(hit.transcript_id + "@" + std::to_string(hit.start_ms));
    return out;
  }

  // Declaration order matters: data_dir() reads tmp_, so tmp_ must be constructed before app_.
  // Members are destroyed in reverse, so db_ goes before the folder that holds its file.
  TempDir tmp_{"velkora-transcripts"};
  DirApp app_{data_dir()};
  SearchDb db_;
};

TEST(MatchExpression, KeepsLettersAndDigitsOfEachWordAsQuotedPrefixTerms) {
  struct Case {
    std::string query;
    std::optional<std::string> expression;
  };
  // Characters that are neither letters nor digits vanish without splitting the word, so e-mail
  // becomes the one term "email" and ^col:x becomes "colx"; only white space separates terms. The
  // quotes make OR, NEAR, AND and NOT plain words to SQLite's full-text syntax, and the star after
  // them asks for a prefix. A query with no letter or digit gives nullopt rather than an empty
  // expression.
  const Case cases[] = {
      {"hello", R"("hello"*)"},
      {"  don't\tstop\n", R"("dont"* "stop"*)"},
      {"e-mail", R"("email"*)"},
      {"this OR that NEAR AND NOT", R"("this"* "OR"* "that"* "NEAR"* "AND"* "NOT"*)"},
      {R"("quoted" *star* -minus ^col:x)", R"("quoted"* "star"* "minus"* "colx"*)"},
      {"Café 東京タワー", R"("Café"* "東京タワー"*)"},
      {"हिंदी", R"("हिंदी"*)"},            // vowel signs are marks with the Alphabetic property
      {"Ⅻ ½ ٣3", R"("Ⅻ"* "½"* "٣3"*)"},  // Nl, No, Nd
      {"a\u3000b\u00A0c", R"("a"* "b"* "c"*)"},  // ideographic and no-break spaces separate
      {"a\u200Bb", R"("ab"*)"},                  // a zero-width space is no separator and no letter
      {"", std::nullopt},
      {" \t\n\u3000", std::nullopt},
      {"?! -- ... '\"* ()", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_expression(c.query), c.expression) << c.query;
}

// Every term is a pass over the utterances it starts: a pasted page of words must not hold the
// index for minutes.
TEST(MatchExpression, KeepsEachWordOnceAndAtMostTheFirstFewDifferentOnes) {
  // The words w0 to w1999 all differ, so the cap alone decides where the expression stops. The
  // expected text collects the first kMaxQueryTerms of them, with a space before each term but the
  // first: "w0"* "w1"* and so on.
  std::string words;
  std::string first_terms;
  for (size_t i = 0; i < 2000; ++i) {
    const std::string word = "w" + std::to_string(i);
    words += word + " ";
    if (i < kMaxQueryTerms)
      first_terms += (i == 0 ? "\"" : " \"") + word + "\"*";
  }
  EXPECT_EQ(match_expression(words), first_terms);

  // A million characters with a single distinct word: repeats must neither lengthen the expression
  // nor count as new terms.
  std::string repeated;
  for (size_t i = 0; i < 500000; ++i)
    repeated += "a ";
  EXPECT_EQ(match_expression(repeated), R"("a"*)");
  // Terms stay in the order of their first appearance, so b comes before a.
  EXPECT_EQ(match_expression("b a b a c"), R"("b"* "a"* "c"*)");
}

TEST_F(TranscriptIndex, SearchFindsEveryWordAsAPrefixAndTakesOperatorsLiterally) {
  // The start times 1 to 7 number the rows, and the cases below refer to them. This is an ASSERT
  // because no case means anything unless all seven went in.
  ASSERT_EQ(upsert("t1", "a1",
                   {utterance(1, "I don't know"), utterance(2, "Dont panic"),
                    utterance(3, "Café au lait at the naïve bar"),
                    utterance(4, "東京タワーに行きます"), utterance(5, "this OR that NEAR here"),
                    utterance(6, "Send an e-mail now"), utterance(7, "Known unknowns")}),
            7u);
  struct Case {
    std::string query;
    std::set<std::string> hits;
  };
  // Every term of a query must start some token of the same row. "th*" reaches row 3 through "the"
  // and row 5 through "this" and "that", while "kno" reaches "know" and "Known" but not
  // "unknowns", where it is not at the start.
  const Case cases[] = {
      {"don't", {"t1@2"}},  // the prefix dont: not the tokens don + t
      {"DON", {"t1@1", "t1@2"}},
      {"know don", {"t1@1"}},  // both words, any order
      {"don know", {"t1@1"}},
      {"kno", {"t1@1", "t1@7"}},
      {"OR", {"t1@5"}},
      {"NEAR", {"t1@5"}},
      {"this NOT panic", {}},  // NOT is a word to find, not an operator
      {"\"that\"", {"t1@5"}},
      {"-here", {"t1@5"}},
      {"th*", {"t1@3", "t1@5"}},
      {"cafe", {"t1@3"}},  // case and accents folded
      {"CAFÉ NAIVE", {"t1@3"}},
      {"東京", {"t1@4"}},
      {"タワー", {}},  // inside a token, not its start
      {"e-mail", {}},  // the word becomes email, while the text has e and mail
      {"mail", {"t1@6"}},
      {"*", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> hits = found(c.query);
    EXPECT_EQ(std::set<std::string>(hits.begin(), hits.end()), c.hits) << c.query;
    // The set comparison ignores order but would also hide a row returned twice, for example row 5
    // once for "this" and once for "that"; comparing the sizes catches it.
    EXPECT_EQ(hits.size(), c.hits.size()) << c.query;
  }
}

TEST_F(TranscriptIndex, HitsComeBestFirstWithTheirWholeRecord) {
  // The short utterance with two mentions is given second and starts later, so it can come first
  // only by relevance, not by insertion or time. The query is a bare prefix of the word.
  upsert("t1", "a1",
         {utterance(0, "a long utterance that mentions the harbour only once among many words"),
          utterance(5000, "harbour harbour", "Mira")},
         "Reel 1", "covers/r1.jpg");
  const std::vector<HitOut> hits = search(db_, app_, "harb", std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  // Comparing the dumped text pins the key order and the key names as well as the values.
  EXPECT_EQ(
      to_json(hits[0]).dump(),
      R"({"asset_id":"a1","asset_name":"Reel 1","cover":"covers/r1.jpg","transcript_id":"t1",)"
      R"("start_ms":5000,"end_ms":6000,"speaker":"Mira","snippet":"harbour harbour"})");
  EXPECT_EQ(hits[1].start_ms, 0);
  EXPECT_EQ(hits[1].speaker, std::nullopt);
}

TEST_F(TranscriptIndex, LimitsDefaultTo500AndStopAt2000) {
  // 2500 matching rows exceed both the default and the ceiling, so each size below is set by the
  // limit and not by a shortage of rows: 5000 is cut to 2000, while 2000 and 7 pass unchanged.
  std::vector<UtteranceIn> many;
  for (int i = 0; i < 2500; ++i)
    many.push_back(utterance(i, "slate " + std::to_string(i)));
  upsert("t1", "a1", std::move(many));
  EXPECT_EQ(found("slate").size(), 500u);
  EXPECT_EQ(found("slate", 5000).size(), 2000u);
  EXPECT_EQ(found("slate", 2000).size(), 2000u);
  EXPECT_EQ(found("slate", 7).size(), 7u);
  // Zero is a limit of its own and gives no hits; it does not fall back to the default of 500.
  EXPECT_TRUE(found("slate", 0).empty());
}

TEST_F(TranscriptIndex, UpsertReplacesTheTranscriptSkippingBlankUtterances) {
  EXPECT_EQ(upsert("t1", "a1", {utterance(1, "first take"), utterance(2, "first again")}), 2u);
  EXPECT_EQ(upsert("t2", "a1", {utterance(9, "first of t2")}), 1u);
  // The second upsert of t1 replaces both rows; a text of only white space is counted but not
  // stored; texts and speakers are stored exactly as given.
  EXPECT_EQ(upsert("t1", "a1",
                   {utterance(3, "  second take  ", ""), utterance(4, " \t\u3000 "),
                    utterance(5, "second again", "Ana")}),
            3u);
  // Both "first" rows of t1 are gone, while t2, which shares the asset a1, keeps its row:
  // replacement goes by transcript, not by asset.
  EXPECT_EQ(found("first"), std::vector<std::string>{"t2@9"});
  const std::vector<HitOut> hits = search(db_, app_, "second take", std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].snippet, "  second take  ");
  // An empty speaker stays an empty string and does not turn into null.
  EXPECT_EQ(hits[0].speaker, std::optional<std::string>(""));
  EXPECT_EQ(found("second").size(), 2u);
  // Counts the rows directly, since a blank text could never be found by a search: three
  // utterances were counted and two stored.
  RawDb raw(db_path());
  EXPECT_EQ(raw.column("SELECT count(*) FROM utt WHERE transcript_id = 't1'"),
            std::vector<std::string>{"2"});

  // No utterances: the old rows go and the transcript still counts as indexed.
  EXPECT_EQ(upsert("t2", "a1", {}), 0u);
  EXPECT_TRUE(found("first").empty());
  const std::vector<std::string> ids = indexed_ids(db_, app_);
  // Compared as a set because the order of the ids is not part of what is tested.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"t1", "t2"}));
}

TEST_F(TranscriptIndex, AssetNameAndCoverSurviveUpsertsWithoutThem) {
  // Renders the asset of the best hit as "name | cover", with "null" for an unset value. An empty
  // result gives "no hit", so a failed search shows up as a mismatch instead of an access past the
  // end.
  const auto asset_of_first_hit = [&](const std::string& query) {
    const std::vector<HitOut> hits = search(db_, app_, query, std::nullopt);
    if (hits.empty())
      return std::string("no hit");
    return hits[0].asset_name.value_or("null") + " | " + hits[0].cover.value_or("null");
  };
  upsert("t1", "a1", {utterance(1, "alpha")}, "Reel 1", "r1.jpg");
  upsert("t2", "a1", {utterance(1, "bravo")});
  // The upsert of t2 named neither value, and both survive it.
  EXPECT_EQ(asset_of_first_hit("alpha"), "Reel 1 | r1.jpg");
  upsert("t3", "a1", {utterance(1, "charlie")}, "Reel 1b");
  // Name and cover are kept independently: t3 brings a new name only, so the cover stays r1.jpg.
  // The hit belongs to t2, which shows that the values are held per asset and apply to its other
  // transcripts too.
  EXPECT_EQ(asset_of_first_hit("bravo"), "Reel 1b | r1.jpg");

  upsert("t4", "a2", {utterance(1, "delta")});
  EXPECT_EQ(asset_of_first_hit("delta"), "null | null");
  {
    // Rows whose asset has no row of its own at all.
    RawDb raw(db_path());
    // The values are asset, transcript, start, end, speaker and text. Writing the row directly
    // bypasses the upsert, so a9 is unknown to the assets table, and the search must still return
    // the row with null name and cover.
    raw.exec("INSERT INTO utt VALUES ('a9', 't9', 1, 2, NULL, 'echo')");
  }
  EXPECT_EQ(asset_of_first_hit("echo"), "null | null");

  // Clearing drops utterances and marks, and keeps what is known of the assets.
  transcript_search::clear(db_, app_);
  EXPECT_TRUE(indexed_ids(db_, app_).empty());
  EXPECT_TRUE(found("alpha").empty());
  EXPECT_TRUE(found("echo").empty());
  // The upsert gives no name or cover, so those in the hit can only come from the asset row that
  // outlived the clearing.
  upsert("t1", "a1", {utterance(1, "alpha")});
  EXPECT_EQ(asset_of_first_hit("alpha"), "Reel 1b | r1.jpg");
}

TEST_F(TranscriptIndex, SchemaIsCreatedOnceAndKeptAcrossOpenings) {
  // Even a listing opens the database, so this first call creates the folder, the file and the
  // tables before anything is stored.
  EXPECT_TRUE(indexed_ids(db_, app_).empty());
  EXPECT_TRUE(db_.connection);
  upsert("t1", "a1", {utterance(1, "persisted words")}, "Reel");
  {
    RawDb raw(db_path());
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                         "('utt', 'indexed', 'assets') ORDER BY name"),
              (std::vector<std::string>{"assets", "indexed", "utt"}));
  }
  // A fresh SearchDb has no connection and opens the file anew, so it runs the schema set-up
  // against tables that already hold rows and must leave them as they are.
  SearchDb reopened;  // the next run of the application
  EXPECT_EQ(indexed_ids(reopened, app_), std::vector<std::string>{"t1"});
  const std::vector<HitOut> hits = search(reopened, app_, "persist", std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].asset_name, std::optional<std::string>("Reel"));
}

TEST_F(TranscriptIndex, ExistingTablesOfAnotherShapeAreLeftAlone) {
  fs::create_directories(data_dir());
  const std::string foreign = "CREATE TABLE assets (asset_id TEXT, label BLOB)";
  // The temporary closes its connection at the end of the statement, before the index opens the
  // file.
  RawDb(db_path()).exec(foreign);
  // Opening succeeds because a table named assets is already there; the mismatch surfaces only
  // when the upsert writes the name column.
  EXPECT_EQ(failure_of([&] { upsert("t1", "a1", {utterance(1, "x")}, "Reel"); }),
            "upsert asset: table assets has no column named name");
  EXPECT_EQ(RawDb(db_path()).column("SELECT sql FROM sqlite_master WHERE name = 'assets'"),
            std::vector<std::string>{foreign});
  // The failed upsert left no mark behind, and a command that does not need the odd table still
  // works.
  EXPECT_TRUE(indexed_ids(db_, app_).empty());
}

TEST_F(TranscriptIndex, AFileThatIsNoDatabaseFailsEveryCommandUntilItIsGone) {
  fs::create_directories(data_dir());
  std::ofstream(db_path()) << "these are notes, not a database; they are long enough to have a "
                              "header that SQLite reads and rejects as its own.";
  const std::string init_failure = "init schema: file is not a database";
  // Each call tries to open afresh and reports the same failure. No half-open connection is kept
  // in db_, which is what lets the same object recover once the file is removed.
  EXPECT_EQ(failure_of([&] { indexed_ids(db_, app_); }), init_failure);
  EXPECT_EQ(failure_of([&] { search(db_, app_, "word", std::nullopt); }), init_failure);
  EXPECT_EQ(failure_of([&] { upsert("t1", "a1", {utterance(1, "x")}); }), init_failure);
  EXPECT_EQ(failure_of([&] { transcript_search::clear(db_, app_); }), init_failure);
  EXPECT_FALSE(db_.connection);
  EXPECT_TRUE(search(db_, app_, " ?! ", std::nullopt).empty());  // no term: never opens

  fs::remove(db_path());
  EXPECT_EQ(upsert("t1", "a1", {utterance(1, "recovered")}), 1u);
  EXPECT_EQ(found("recovered"), std::vector<std::string>{"t1@1"});
}

TEST_F(TranscriptIndex, OpeningFailuresNameTheFolderOrFile) {
  // No data folder known: a query without terms still answers at once.
  DirApp nowhere{fs::path()};
  EXPECT_EQ(failure_of([&] { indexed_ids(db_, nowhere); }),
            "app data dir: failed to resolve app data dir");
  // The empty expression is answered before the data folder is asked for, so the missing folder
  // does not matter here.
  EXPECT_TRUE(search(db_, nowhere, "...", std::nullopt).empty());

  // The data folder's place is taken by a file.
  std::ofstream(tmp_.path() / "share") << "";
  // "share" is now a regular file, so the folder beneath it cannot be made and the system reports
  // ENOTDIR. It has to be removed again before the next step can build the real path.
  EXPECT_EQ(failure_of([&] { indexed_ids(db_, app_); }),
            "mkdir " + debug_quoted(data_dir().native()) + ": " + os_error_text(ENOTDIR));
  fs::remove(tmp_.path() / "share");

  // The database file's place is taken by a folder.
  fs::create_directories(db_path());
  // Creating db_path() as a folder also creates its parents, so making the data folder succeeds
  // and the failure moves on to the opening step, with its own prefix and path.
  EXPECT_EQ(failure_of([&] { transcript_search::clear(db_, app_); }),
            "open " + debug_quoted(db_path().native()) + ": unable to open database file");
  EXPECT_FALSE(db_.connection);
}

TEST_F(TranscriptIndex, AFailedUpsertKeepsThePreviousRowsOfItsTranscript) {
  upsert("t1", "a1", {utterance(1, "original words"), utterance(2, "original lines")}, "Reel");
  {
    // Refuse every indexed mark: the upsert fails after its rows were replaced and stored.
    RawDb raw(db_path());
    // The trigger sits on the table written last, so the asset and utterance writes have already
    // run by the time the abort comes, and only a rollback can undo them.
    raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON indexed BEGIN SELECT RAISE(ABORT, 'marks are "
        "refused'); END");
  }
  EXPECT_EQ(failure_of([&] {
              upsert("t1", "a1", {utterance(3, "replacement words")}, "Renamed", "new.jpg");
            }),
            "mark indexed: marks are refused");
  // The same failure for a transcript and asset not seen before: here nothing may remain at all.
  EXPECT_EQ(failure_of([&] { upsert("t2", "a2", {utterance(4, "brand new words")}); }),
            "mark indexed: marks are refused");

  EXPECT_EQ(found("original").size(), 2u);
  EXPECT_TRUE(found("replacement").empty());
  EXPECT_TRUE(found("brand").empty());
  const std::vector<HitOut> hits = search(db_, app_, "original words", std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].asset_name, std::optional<std::string>("Reel"));
  // The failed upsert carried new.jpg, so a null cover, like the old name above, shows that the
  // asset row was rolled back along with the utterances.
  EXPECT_EQ(hits[0].cover, std::nullopt);
  EXPECT_EQ(indexed_ids(db_, app_), std::vector<std::string>{"t1"});

  // The connection stays usable: no transaction was left open.
  RawDb(db_path()).exec("DROP TRIGGER refuse");
  // Runs on the same db_ after another connection dropped the trigger. An unfinished transaction
  // would have made a new one fail or kept the file locked against the DROP.
  EXPECT_EQ(upsert("t1", "a1", {utterance(3, "replacement words")}), 1u);
  EXPECT_EQ(found("replacement"), std::vector<std::string>{"t1@3"});
  EXPECT_TRUE(found("original").empty());
}

// The page's side: arguments by key, utterances as objects or arrays, JSON answers.
TEST_F(TranscriptIndex, CommandsReadThePageArgumentsAndAnswerJson) {
  // One ManagedStates serves all the calls below, so they act on the same index; the fixture's own
  // db_ is not used here.
  ManagedStates states;
  // Failures get the prefix "error: ", so that one string comparison tells them apart from JSON
  // answers.
  const auto call = [&](const std::string& command, json args) {
    const Answer answer = testing::call_command(app_, states, command, std::move(args));
    return answer.kind == Answer::Kind::Failure ? "error: " + answer.text : answer.text;
  };
  // The array form is start, end, speaker, text. The object form may leave out the speaker and
  // carry unknown keys such as "extra". The third utterance is blank and still counts, hence 3.
  EXPECT_EQ(call("transcript_index_upsert",
                 json::parse(R"({"transcriptId":"t1","assetId":"a1","assetName":"Reel 1",
                   "utterances":[{"text":"object form","start_ms":0,"end_ms":900,"extra":true},
                                 [1000,1900,"Lee","array form"],
                                 {"text":"   ","start_ms":2000,"end_ms":2100,"speaker":null}]})")),
            "3");
  // A null limit is accepted like an absent one, and the absent cover and speaker come back as
  // null keys rather than being left out.
  EXPECT_EQ(call("transcript_search", {{"query", "object"}, {"limit", nullptr}}),
            R"([{"asset_id":"a1","asset_name":"Reel 1","cover":null,"transcript_id":"t1",)"
            R"("start_ms":0,"end_ms":900,"speaker":null,"snippet":"object form"}])");
  EXPECT_EQ(call("transcript_search", {{"query", "arr"}}),
            R"([{"asset_id":"a1","asset_name":"Reel 1","cover":null,"transcript_id":"t1",)"
            R"("start_ms":1000,"end_ms":1900,"speaker":"Lee","snippet":"array form"}])");
  // Both stored texts contain "form", so the single result comes from the limit.
  EXPECT_EQ(json::parse(call("transcript_search", {{"query", "form"}, {"limit", 1}})).size(), 1u);
  EXPECT_EQ(call("transcript_indexed_ids", json::object()), R"(["t1"])");

  // Each entry breaks one rule of the utterance format, and the whole upsert must be refused for
  // it.
  const std::string bad_utterances[] = {
      R"([[1000,1900,"array form"]])",                         // three values
      R"([[1000,1900,"Lee","array form",5]])",                 // five values
      R"([{"text":"x","start_ms":1.5,"end_ms":2}])",           // a fraction
      R"([{"text":"x","start_ms":"1","end_ms":2}])",           // a number as text
      R"([{"start_ms":1,"end_ms":2}])",                        // no text
      R"([{"text":"x","start_ms":1,"end_ms":2,"speaker":7}])"  // a speaker that is no text
  };
  for (const auto& utterances : bad_utterances) {
    const json args = {
        {"transcriptId", "t9"}, {"assetId", "a1"}, {"utterances", json::parse(utterances)}};
    // Only the start of the message is compared: it names the argument and the command, and the
    // detail that follows differs from case to case.
    EXPECT_TRUE(call("transcript_index_upsert", args)
                    .starts_with("error: invalid args `utterances` for command "
                                 "`transcript_index_upsert`"))
        << utterances;
  }
  EXPECT_TRUE(call("transcript_search", {{"query", "form"}, {"limit", -1}})
                  .starts_with("error: invalid args `limit`"));
  // The refused upserts all used t9, so its absence shows that none of them got as far as the
  // index.
  EXPECT_EQ(call("transcript_indexed_ids", json::object()), R"(["t1"])");

  EXPECT_EQ(call("transcript_search_clear", json::object()), "null");
  EXPECT_EQ(call("transcript_indexed_ids", json::object()), "[]");
  EXPECT_EQ(call("transcript_search", {{"query", "form"}}), "[]");
}

}  // namespace
}  // namespace velkora::transcript_search
