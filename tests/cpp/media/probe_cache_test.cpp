/*
 * Pins down the text that the probe cache keeps on disk and the rules by which it is read back. A
 * fixture creates a temporary data folder and a source file, and the file's identity key names the
 * cache entry. Some tests write raw text straight to that entry and read it through
 * probe_cache_get; others go through probe_cache_put and compare the bytes on disk. The source has
 * to exist before an entry path can be formed, and changing its modification time moves later
 * lookups to another entry.
 */
#include "media/probe/probe_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "media/probe/cache_keys.h"
#include "support/dir_app.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::DirApp;
using testing::TempDir;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened
// yields an empty string, so a missing entry shows up as a mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Members are initialised in declaration order, and app and source are built from dir, so dir has
// to stay first. The source holds plain text because the tests supply the probe results
// themselves.
struct CacheFixture {
  TempDir dir;
  DirApp app{dir / "data"};
  fs::path source = dir / "source.wav";
  CacheFixture() { std::ofstream(source) << "not really audio"; }
  // The key is dereferenced unchecked, so the source must exist. It is computed afresh on each
  // call; after the modification time changes, the same call names a different file.
  fs::path entry(const char* kind) const {
    return probe_cache_path(app, *file_identity_key(source.string()), kind);
  }
  // Bypasses probe_cache_put so that damaged or foreign text can be planted in an entry.
  void store(const char* kind, const std::string& text) const {
    std::ofstream(entry(kind), std::ios::binary) << text;
  }
  // With the error_code overload a missing folder gives an empty list instead of an exception.
  // Directory order is unspecified, hence the sort before names are compared.
  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "data/probe_cache", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(ProbeCache, AudioEntryReadRules) {
  // full leaves the three optional fields unset; with_tc sets them all. Together they are the
  // expected results for the readable rows below.
  AudioFileProbe full;
  full.duration_ms = 1000;
  full.sample_rate = 48000;
  full.tracks = {{0, 2}};
  AudioFileProbe with_tc = full;
  with_tc.start_tc_ms = 3600000;
  with_tc.tc_string = "01:00:00:00";
  with_tc.fps = 25.0;

  struct Case {
    const char* name;
    std::string text;
    std::optional<AudioFileProbe> expected;
  };
  const std::string base =
      R"("durationMs":1000,"sampleRate":48000,"tracks":[{"trackIndex":0,"channels":2}])";
  // A record may be an object or an array in field order, and a track may likewise be [0,2].
  // Absent and null optional fields read the same, and the integer 25 is accepted for fps.
  // Anything else unreadable is a miss, not an error: 4294967296 is one more than 32 unsigned bits
  // hold, and the torn row stops after 20 characters of base, inside the second key.
  const Case cases[] = {
      {"empty object", "{}", std::nullopt},
      {"optional keys missing", "{" + base + "}", full},
      {"optional keys null",
       R"({"durationMs":1000,"sampleRate":48000,"startTcMs":null,"tcString":null,"fps":null,"tracks":[[0,2]]})",
       full},
      {"unknown keys and trailing white space", "{" + base + R"(,"extra":[1]})" + "\n \n", full},
      {"array form", R"([1000,48000,3600000,"01:00:00:00",25,[{"trackIndex":0,"channels":2}]])",
       with_tc},
      {"short array form", R"([1000,48000,null,null,null])", std::nullopt},
      {"duplicate key", "{" + base + R"(,"sampleRate":44100})", std::nullopt},
      {"second value", "{" + base + "} {}", std::nullopt},
      {"wrong type", R"({"durationMs":1000,"sampleRate":"48000","tracks":[]})", std::nullopt},
      {"out of range", R"({"durationMs":1000,"sampleRate":4294967296,"tracks":[]})", std::nullopt},
      {"negative", R"({"durationMs":-1,"sampleRate":48000,"tracks":[]})", std::nullopt},
      {"fraction", R"({"durationMs":1.5,"sampleRate":48000,"tracks":[]})", std::nullopt},
      {"bad track", R"({"durationMs":1,"sampleRate":48000,"tracks":[{"trackIndex":0}]})",
       std::nullopt},
      {"not UTF-8", "{" + base + R"(,"x":"\xff"})", std::nullopt},
      {"torn", "{" + base.substr(0, 20), std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row keeps an entry from an earlier row from answering.
    CacheFixture f;
    f.store(kAudioCacheKind, c.text);
    EXPECT_EQ(probe_cache_get<AudioFileProbe>(f.app, f.source.string(), kAudioCacheKind),
              c.expected)
        << c.name;
  }
}

TEST(ProbeCache, FfprobeEntryIsAnyWellFormedJson) {
  struct Case {
    std::string text;
    std::optional<json> expected;
  };
  // This kind has no fixed shape, so an array or a bare string is a valid entry. An empty file is
  // a miss, not a JSON null, and a trailing newline is accepted while a second value is not.
  const Case cases[] = {
      {R"({"b":1,"a":{"d":2,"c":3}})", json::parse(R"({"a":{"c":3,"d":2},"b":1})")},
      {"[1,2]", json::array({1, 2})},
      {"\"text\"\n", json("text")},
      {"{\"a\":", std::nullopt},
      {"{} {}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    CacheFixture f;
    f.store(kFfprobeCacheKind, c.text);
    EXPECT_EQ(probe_cache_get<json>(f.app, f.source.string(), kFfprobeCacheKind), c.expected)
        << c.text;
  }
}

TEST(ProbeCache, WritesCompactRecordsAndReadsThemBack) {
  CacheFixture f;
  AudioFileProbe probe;
  probe.duration_ms = 2002;
  probe.sample_rate = 48000;
  // An empty string is a value of its own: it has to be written as "" and stay distinct from the
  // unset start time, which is written as null.
  probe.tc_string = "";
  probe.fps = 30000.0 / 1001.0;
  probe.tracks = {{0, 2}, {1, 1}};
  probe_cache_put(f.app, f.source.string(), kAudioCacheKind, probe);
  // The record's keys keep their field order and unset fields are still written. 30000/1001 is
  // stored with enough digits to restore the same double.
  EXPECT_EQ(read_file(f.entry(kAudioCacheKind)),
            R"({"durationMs":2002,"sampleRate":48000,"startTcMs":null,"tcString":"",)"
            R"("fps":29.97002997002997,"tracks":[{"trackIndex":0,"channels":2},)"
            R"({"trackIndex":1,"channels":1}]})");
  const auto back = probe_cache_get<AudioFileProbe>(f.app, f.source.string(), kAudioCacheKind);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, probe);  // fps reads back to the same 64-bit value

  // JSON has no NaN, so it is written as null and comes back as no value. The second put also
  // replaces the entry already there.
  probe.fps = std::nan("");
  probe_cache_put(f.app, f.source.string(), kAudioCacheKind, probe);
  EXPECT_NE(read_file(f.entry(kAudioCacheKind)).find(R"("fps":null)"), std::string::npos);
  EXPECT_EQ(probe_cache_get<AudioFileProbe>(f.app, f.source.string(), kAudioCacheKind)->fps,
            std::nullopt);

  // Unlike the audio record, free-form JSON is written with its keys sorted at each depth, while
  // the order of array elements is kept.
  probe_cache_put(f.app, f.source.string(), kFfprobeCacheKind,
                  json::parse(R"({"z":{"y":1,"x":[{"b":1,"a":2}]},"a":null})"));
  EXPECT_EQ(read_file(f.entry(kFfprobeCacheKind)), R"({"a":null,"z":{"x":[{"a":2,"b":1}],"y":1}})");
  // One entry per kind and nothing left behind under a temporary name.
  const std::string key = *file_identity_key(f.source.string());
  EXPECT_EQ(f.cache_files(),
            (std::vector<std::string>{key + ".audio.json", key + ".ffprobe.json"}));
}

TEST(ProbeCache, KeyedByTheSourcesCurrentIdentity) {
  CacheFixture f;
  probe_cache_put(f.app, f.source.string(), kFfprobeCacheKind, json{{"a", 1}});
  // The inner parentheses stop the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(probe_cache_get<json>(f.app, f.source.string(), kFfprobeCacheKind), (json{{"a", 1}}));
  // Another path text for the same file is another key.
  const std::string dotted = (f.dir.path() / "." / "source.wav").string();
  // Joining paths does not remove the dot, so the text differs although both paths lead to the
  // same file.
  EXPECT_EQ(probe_cache_get<json>(f.app, dotted, kFfprobeCacheKind), std::nullopt);
  // A changed modification time misses and a new entry lands beside the old one.
  const fs::file_time_type later = fs::last_write_time(f.source) + std::chrono::seconds(5);
  // Five seconds is well above the timestamp step of common file systems, so the change is sure to
  // register.
  fs::last_write_time(f.source, later);
  EXPECT_EQ(probe_cache_get<json>(f.app, f.source.string(), kFfprobeCacheKind), std::nullopt);
  probe_cache_put(f.app, f.source.string(), kFfprobeCacheKind, json{{"a", 2}});
  EXPECT_EQ(f.cache_files().size(), 2u);
  // A source without a status is never cached.
  const std::string missing = (f.dir / "missing.wav").string();
  // Neither source is a file on disk, so no key can be formed. The puts do nothing, and the count
  // stays at 2.
  probe_cache_put(f.app, missing, kFfprobeCacheKind, json{{"a", 3}});
  probe_cache_put(f.app, "https://example.invalid/a.wav", kFfprobeCacheKind, json{{"a", 3}});
  EXPECT_EQ(f.cache_files().size(), 2u);
  EXPECT_EQ(probe_cache_get<json>(f.app, missing, kFfprobeCacheKind), std::nullopt);
  // An unknown data folder is silent both ways.
  DirApp nowhere{fs::path()};
  // The same source already has an entry under f.app, so the miss also shows that the lookup goes
  // by the app's own folder.
  probe_cache_put(nowhere, f.source.string(), kFfprobeCacheKind, json{{"a", 4}});
  EXPECT_EQ(probe_cache_get<json>(nowhere, f.source.string(), kFfprobeCacheKind), std::nullopt);
}

}  // namespace
}  // namespace velkora
