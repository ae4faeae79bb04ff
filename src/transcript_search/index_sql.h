#pragma once

// The statements of the transcript index, with their numbered parameters. Only the index
// itself and its benchmarks use them.

namespace velkora::transcript_search::sql {

// Run at every opening: it creates what is missing and leaves existing tables as they are.
inline constexpr const char* kSchemaSql = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS utt USING fts5(
  asset_id UNINDEXED,
  transcript_id UNINDEXED,
  start_ms UNINDEXED,
  end_ms UNINDEXED,
  speaker UNINDEXED,
  text,
  tokenize = 'unicode61'
);
CREATE TABLE IF NOT EXISTS indexed (
  transcript_id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS assets (
  asset_id TEXT PRIMARY KEY,
  name TEXT,
  cover TEXT
);
)sql";

inline constexpr const char* kUpsertAssetSql = R"sql(
INSERT INTO assets (asset_id, name, cover) VALUES (?1, ?2, ?3)
ON CONFLICT(asset_id) DO UPDATE SET
  name = COALESCE(excluded.name, assets.name),
  cover = COALESCE(excluded.cover, assets.cover)
)sql";

inline constexpr const char* kDeleteTranscriptSql = "DELETE FROM utt WHERE transcript_id = ?1";

inline constexpr const char* kInsertUtteranceSql = R"sql(
INSERT INTO utt (asset_id, transcript_id, start_ms, end_ms, speaker, text)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
)sql";

inline constexpr const char* kMarkIndexedSql =
    "INSERT OR REPLACE INTO indexed (transcript_id, asset_id) VALUES (?1, ?2)";

inline constexpr const char* kListIndexedSql = "SELECT transcript_id FROM indexed";

inline constexpr const char* kSearchSql = R"sql(
SELECT asset_id, transcript_id, start_ms, end_ms, speaker, text,
  (SELECT name FROM assets WHERE assets.asset_id = utt.asset_id),
  (SELECT cover FROM assets WHERE assets.asset_id = utt.asset_id)
FROM utt
WHERE utt MATCH ?1
ORDER BY rank
LIMIT ?2
)sql";

// Empties utterances and marks; what is known of the assets stays.
inline constexpr const char* kClearSql = "DELETE FROM utt; DELETE FROM indexed;";

}  // namespace velkora::transcript_search::sql
