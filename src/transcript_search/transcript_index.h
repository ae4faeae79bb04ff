#pragma once

// The transcript index: a local full-text index of transcript utterances in one SQLite
// database, transcript_search.sqlite in the application data folder. The page feeds it
// transcript by transcript and searches it by keyword; the core only stores, lists, searches
// and empties.
//
// Every function takes the SearchDb lock for its whole run and opens the database on first
// use (the connection then stays for the life of the process; a failed opening leaves none,
// and the next call tries again). Failures throw CommandError with the page's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "shell/app_handle.h"
#include "shell/managed_states.h"

namespace velkora::transcript_search {

inline constexpr const char* kDatabaseFileName = "transcript_search.sqlite";
inline constexpr uint32_t kDefaultSearchLimit = 500;
inline constexpr uint32_t kMaxSearchLimit = 2000;

// One utterance as the page sends it: an object with these keys (unknown keys ignored, a
// missing or null speaker is none), or an array of exactly these four values in this order.
struct UtteranceIn {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::optional<std::string> speaker;
  std::string text;

  static constexpr const char* kRecordName = "UtteranceIn";
  static constexpr auto fields() {
    return std::tuple{field("start_ms", &UtteranceIn::start_ms),
                      field("end_ms", &UtteranceIn::end_ms),
                      field("speaker", &UtteranceIn::speaker), field("text", &UtteranceIn::text)};
  }
};

// One search hit. The asset's name and cover come from the latest upsert of that asset that
// gave them.
struct HitOut {
  std::string asset_id;
  std::optional<std::string> asset_name;
  std::optional<std::string> cover;
  std::string transcript_id;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::optional<std::string> speaker;
  std::string snippet;  // the utterance's whole text
};

struct UpsertRequest {
  std::string transcript_id;
  std::string asset_id;
  std::optional<std::string> asset_name;
  std::optional<std::string> cover;
  std::vector<UtteranceIn> utterances;
};

// The most terms a search looks for. Each term costs a pass over every utterance that starts
// with it, and the search holds the index, and every command behind it, until it ends: more
// words than anyone types must not make that a matter of minutes.
inline constexpr size_t kMaxQueryTerms = 16;

// The FTS5 match expression for a typed query: each white-space separated word, reduced to its
// letters and digits, as a quoted prefix term ("dont"* for don't), all of them required. A
// word repeated is one term, and only the first kMaxQueryTerms different terms are kept. None
// when no word has a letter or digit left.
std::optional<std::string> match_expression(std::string_view query);

// Replaces the transcript's utterances with the request's, in one transaction: on failure the
// previous rows and marks stay as they were. Utterances whose text is only white space are not
// stored; the others keep their text and speaker exactly as given. The asset's name and cover
// are updated where given (a missing one keeps the stored value). Marks the transcript indexed.
// Answers the number of utterances in the request, the skipped ones included.
uint64_t index_upsert(SearchDb& db, const AppHandle& app, const UpsertRequest& request);

// The ids of every transcript stored completely, in the database's order.
std::vector<std::string> indexed_ids(SearchDb& db, const AppHandle& app);

// The utterances that match every word of `query` as a word prefix, best match first. `limit`
// defaults to 500 and is capped at 2000. A query without a letter or digit answers nothing
// without touching the database.
std::vector<HitOut> search(SearchDb& db, const AppHandle& app, std::string_view query,
                           std::optional<uint32_t> limit);

// Drops every utterance and every indexed mark; asset names and covers stay.
void clear(SearchDb& db, const AppHandle& app);

ordered_json to_json(const HitOut& hit);

}  // namespace velkora::transcript_search
