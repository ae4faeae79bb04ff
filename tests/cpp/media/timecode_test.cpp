/*
 * Checks how a start timecode is read from an MP4 or MOV, from single boxes up to the whole
 * command. Small helpers build box trees byte by byte, so the parser tests can vary one field at a
 * time and compare exact results or error texts. The command tests serve real fixtures from a
 * local HTTP server and check the answer, the log lines and the Range header of each request.
 * Together those show the fetch plan: a 4 MiB head, then a 32 MiB head, then the full file, moving
 * on when the parser fails and stopping when a fetch fails.
 */
#include "media/probe/timecode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/process.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/test_http_server.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::MediaFixture;
using testing::TestHttpServer;

// --- Synthetic files ---------------------------------------------------------------------

std::string u32(uint32_t v) {
  // Big-endian, as numbers in MP4 boxes are; the cast to char keeps the low byte of each shift.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string u64(uint64_t v) {
  return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v));
}
// The size field counts its own 8-byte header: a 4-byte payload gives 12.
std::string box(std::string_view type, const std::string& payload) {
  return u32(static_cast<uint32_t>(8 + payload.size())) + std::string(type) + payload;
}
// The same box with a 64-bit size.
std::string box64(std::string_view type, const std::string& payload) {
  // The 32-bit size holds the marker 1 and the real size follows the type, so the header is 16
  // bytes and a 4-byte payload gives 20.
  return u32(1) + std::string(type) + u64(16 + payload.size()) + payload;
}

// Version 0 has 32-bit times, which puts the timescale at payload byte 12 and the duration at byte
// 16. The duration counts timescale units: 3000 at 600 is 5 seconds.
std::string mvhd_v0(uint32_t timescale, uint32_t duration) {
  return box("mvhd",
             u32(0) + u32(0) + u32(0) + u32(timescale) + u32(duration) + std::string(80, '\0'));
}
// The version is the top byte of the first word. Version 1 widens the two dates and the duration
// to 64 bits, which moves the timescale to payload byte 20 and the duration to byte 24.
std::string mvhd_v1(uint32_t timescale, uint64_t duration) {
  return box("mvhd", u32(1u << 24) + u64(0) + u64(0) + u32(timescale) + u64(duration) +
                         std::string(80, '\0'));
}
// The handler type sits 8 bytes into the payload; this is what tells a timecode track from a video
// or sound track.
std::string hdlr(std::string_view handler) {
  return box("hdlr", u32(0) + u32(0) + std::string(handler) + std::string(12, '\0') + '\0');
}
// A "tmcd" sample description entry (34 bytes).
std::string tmcd_entry(uint32_t flags, uint32_t timescale, uint32_t frame_duration) {
  // The "\0\1" literal needs its explicit length, as it would otherwise end at the first NUL. The
  // frame rate is timescale over frame_duration, such as 30000 / 1001; the byte 0x19 near the end
  // stays 25 whatever rate the caller gives.
  return box("tmcd", std::string(6, '\0') + std::string("\0\1", 2) + u32(0) + u32(flags) +
                         u32(timescale) + u32(frame_duration) + '\x19' + '\0');
}
// The count is passed apart from the entries so that tests can make the two disagree.
std::string stsd(uint32_t count, const std::string& entries) {
  return box("stsd", u32(0) + u32(count) + entries);
}
// A table with one chunk; the offset counts from the start of the file, not from mdat.
std::string stco(uint32_t offset) {
  return box("stco", u32(0) + u32(1) + u32(offset));
}
std::string co64(uint64_t offset) {
  return box("co64", u32(0) + u32(1) + u64(offset));
}
// Nests the sample table the way real files do, trak, mdia, minf, stbl, with zero-filled tkhd and
// mdhd boxes that the search has to step over.
std::string track(std::string_view handler, const std::string& stbl_children) {
  return box("trak", box("tkhd", std::string(84, '\0')) +
                         box("mdia", box("mdhd", std::string(24, '\0')) + hdlr(handler) +
                                         box("minf", box("stbl", stbl_children))));
}

enum class ChunkTable { Stco, Co64, None };

// The defaults describe one hour at 25 frames per second (90000 / 25 = 3600 seconds) in a movie of
// 5 seconds (3000 / 600). Tests change one field and compare against that.
struct FileSpec {
  std::string mvhd = mvhd_v0(600, 3000);
  std::string sample_entries = tmcd_entry(0, 25, 1);
  // Written into stsd as it is, so it must be raised by hand when sample_entries holds more than
  // one entry.
  uint32_t entry_count = 1;
  ChunkTable table = ChunkTable::Stco;
  uint32_t frame_number = 90000;
  bool video_track_first = true;
  bool wide_boxes = false;   // moov, the timecode trak and mdat with 64-bit sizes
  bool mdat_first = false;   // the sample before the movie box
  bool mdat_to_end = false;  // mdat with size 0
};

// ftyp, moov (a video track and the timecode track) and mdat holding the timecode sample, in
// the order the reader expects; the chunk offset points at the sample.
std::string make_file(const FileSpec& spec) {
  const std::string ftyp = box("ftyp", "qt  " + u32(0x200) + "qt  ");
  // Builds the movie box for a given sample offset. Its length does not depend on the offset,
  // because both chunk tables store it in a fixed width; the two-step build below relies on this.
  const auto build = [&](uint64_t offset) {
    std::string stbl = stsd(spec.entry_count, spec.sample_entries);
    if (spec.table == ChunkTable::Stco)
      stbl += stco(static_cast<uint32_t>(offset));
    if (spec.table == ChunkTable::Co64)
      stbl += co64(offset);
    // The video track has its own empty stsd and a chunk offset of 0, so a reader that took the
    // first table in the movie instead of the timecode track's would get a wrong result.
    std::string tracks = spec.video_track_first ? track("vide", stsd(0, "") + stco(0)) : "";
    const std::string tc = track("tmcd", stbl);
    // Strips the 8-byte header of the finished trak and wraps the same payload again with a 64-bit
    // size.
    tracks += spec.wide_boxes ? box64("trak", tc.substr(8)) : tc;
    const std::string moov_payload = spec.mvhd + tracks + box("udta", "");
    return spec.wide_boxes ? box64("moov", moov_payload) : box("moov", moov_payload);
  };
  const std::string sample = u32(spec.frame_number);
  const size_t mdat_header = spec.wide_boxes ? 16 : 8;
  std::string mdat = spec.wide_boxes ? box64("mdat", sample) : box("mdat", sample);
  // Overwrites only the 32-bit size field. Size 0 means "to the end of the file", so this mdat has
  // to be the last box.
  if (spec.mdat_to_end)
    mdat.replace(0, 4, u32(0));
  // With mdat in front, the offset does not depend on the movie box: ftyp is 20 bytes and the
  // header 8, so the sample starts at 28.
  if (spec.mdat_first)
    return ftyp + mdat + build(ftyp.size() + mdat_header);
  // The offset depends on the length of the movie box that contains it, so a first build with
  // offset 0 measures that length and the second build writes the real value.
  const std::string moov = build(0);
  return ftyp + build(ftyp.size() + moov.size() + mdat_header) + mdat;
}

Mp4TimecodeResult result(uint64_t start_ms, double fps, std::string tc, uint64_t duration_ms,
                         bool drop_frame) {
  return {start_ms, fps, std::move(tc), duration_ms, drop_frame};
}

TEST(ExtractTmcd, TimecodeValues) {
  struct Case {
    const char* name;
    std::string entry;
    uint32_t frame_number;
    Mp4TimecodeResult expected;
  };
  // Drop frame changes the flag but not the counting: 107892 frames at 30000/1001 last 3599.996
  // seconds, while the text divides by the rounded rate 30, giving 3596 seconds and 12 frames,
  // 00:59:56:12. Flag value 6 leaves the lowest bit clear, so it is not drop frame. A timescale of
  // 0 gives zeros instead of an error. The largest frame number at rate 1 needs more than 32 bits
  // in milliseconds, and its hours are not wrapped at a day.
  const Case cases[] = {
      {"one hour at 25", tmcd_entry(0, 25, 1), 90000,
       result(3600000, 25, "01:00:00:00", 5000, false)},
      {"drop frame at 30000/1001 counts plainly", tmcd_entry(1, 30000, 1001), 107892,
       result(3599996, 30000.0 / 1001, "00:59:56:12", 5000, true)},
      {"other flag bits are not drop frame", tmcd_entry(6, 2500, 100), 25,
       result(1000, 25, "00:00:01:00", 5000, false)},
      {"frame duration 0 counts at 25", tmcd_entry(0, 30, 0), 250,
       result(10000, 25, "00:00:10:00", 5000, false)},
      {"hours past a day", tmcd_entry(0, 24, 1), 24 * 86400 + 5,
       result(86400208, 24, "24:00:00:05", 5000, false)},
      {"timescale 0", tmcd_entry(0, 0, 1), 1234, result(0, 0, "00:00:00:00", 5000, false)},
      {"largest frame number", tmcd_entry(0, 1, 1), 0xFFFFFFFF,
       result(4294967295000, 1, "1193046:28:15:00", 5000, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSpec spec;
    spec.sample_entries = c.entry;
    spec.frame_number = c.frame_number;
    EXPECT_EQ(extract_tmcd(make_file(spec)), c.expected);
  }
}

TEST(ExtractTmcd, BoxLayouts) {
  const Mp4TimecodeResult one_hour = result(3600000, 25, "01:00:00:00", 5000, false);
  // Applies one change to the default file, so each case name describes its only difference.
  const auto with = [](auto change) {
    FileSpec spec;
    change(spec);
    return make_file(spec);
  };
  struct Case {
    const char* name;
    std::string file;
    uint64_t duration_ms;
  };
  // The layout must not affect the timecode; only the movie duration differs between cases. A
  // duration of 2^60 at timescale 1000 must come back unchanged, although multiplying it by 1000
  // first would overflow 64 bits. A missing mvhd or a timescale of 0 gives duration 0 and is not
  // an error.
  const Case cases[] = {
      {"plain", with([](FileSpec&) {}), 5000},
      {"co64 without stco", with([](FileSpec& s) { s.table = ChunkTable::Co64; }), 5000},
      {"64-bit box sizes", with([](FileSpec& s) { s.wide_boxes = true; }), 5000},
      {"sample before the movie box", with([](FileSpec& s) { s.mdat_first = true; }), 5000},
      {"mdat running to the end", with([](FileSpec& s) { s.mdat_to_end = true; }), 5000},
      {"timecode track alone", with([](FileSpec& s) { s.video_track_first = false; }), 5000},
      {"other sample entries first", with([](FileSpec& s) {
         s.sample_entries = box("avc1", std::string(70, '\0')) + tmcd_entry(0, 25, 1);
         // The count has to cover both entries, otherwise the walk would stop before reaching the
         // tmcd one.
         s.entry_count = 2;
       }),
       5000},
      {"mvhd version 1", with([](FileSpec& s) { s.mvhd = mvhd_v1(600, 3000); }), 5000},
      {"mvhd version 1, 64-bit duration",
       with([](FileSpec& s) { s.mvhd = mvhd_v1(1000, uint64_t{1} << 60); }), uint64_t{1} << 60},
      {"mvhd timescale 0", with([](FileSpec& s) { s.mvhd = mvhd_v0(0, 3000); }), 0},
      {"no mvhd", with([](FileSpec& s) { s.mvhd = ""; }), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4TimecodeResult expected = one_hour;
    expected.duration_ms = c.duration_ms;
    EXPECT_EQ(extract_tmcd(c.file), expected);
  }
}

TEST(ExtractTmcd, FailureTexts) {
  const std::string ftyp = box("ftyp", "qt  " + u32(0) + "qt  ");
  const std::string moov_not_found = "moov atom not found in buffer (may be at end of file)";
  const std::string no_entry = "tmcd trak stsd missing tmcd sample entry";
  const auto with = [](auto change) {
    FileSpec spec;
    change(spec);
    return make_file(spec);
  };
  // A movie whose only track is the timecode track with these sample table boxes; nothing
  // follows it, so the last box ends the buffer.
  const auto movie = [&](const std::string& stbl_children) {
    return ftyp + box("moov", mvhd_v0(600, 3000) + track("tmcd", stbl_children));
  };
  // Ends with a 12-byte mdat, so cutting 13 bytes below removes it together with the last byte of
  // moov.
  const std::string full = make_file({});
  struct Case {
    const char* name;
    std::string file;
    std::string text;
  };
  // Each case breaks one step of the lookup, and its text names the step that failed. The entry
  // count is obeyed even when it is wrong: a count of 0 hides an entry that is there, and a count
  // of 3 with one entry stops at the end of the box. The case of zero-size entries claims
  // 0xFFFFFFFF of them, so the walk must stop at a size that cannot advance. The cut-short tables
  // are the last bytes of the buffer, where a read without a bounds check would run past its end.
  const Case cases[] = {
      {"empty", "", moov_not_found},
      {"seven bytes", full.substr(0, 7), moov_not_found},
      {"no moov", ftyp + box("mdat", u32(5)), moov_not_found},
      {"moov ends past the buffer", full.substr(0, full.size() - 13), moov_not_found},
      {"malformed box before moov", ftyp + u32(4) + "free" + full.substr(ftyp.size()),
       moov_not_found},
      {"zero 64-bit size before moov", ftyp + u32(1) + "free" + u64(0) + full.substr(ftyp.size()),
       moov_not_found},
      {"no tracks", ftyp + box("moov", mvhd_v0(600, 3000)), "no trak atoms in moov"},
      {"no timecode track", ftyp + box("moov", track("vide", stco(0)) + track("soun", stco(0))),
       "no tmcd track found in this mp4"},
      {"handler too short",
       ftyp + box("moov", box("trak", box("mdia", box("hdlr", u32(0) + u32(0) + "tmc")))),
       "no tmcd track found in this mp4"},
      {"no stbl", ftyp + box("moov", box("trak", box("mdia", hdlr("tmcd")))),
       "tmcd trak missing stbl"},
      {"no stsd", movie(stco(100)), "tmcd trak missing stsd"},
      {"no entries", movie(stsd(0, tmcd_entry(0, 25, 1)) + stco(100)), no_entry},
      {"count unreadable", ftyp + box("moov", track("tmcd", box("stsd", u32(0)))), no_entry},
      {"other entries only", movie(stsd(1, box("avc1", std::string(70, '\0'))) + stco(100)),
       no_entry},
      {"entry cut short", movie(stsd(1, tmcd_entry(0, 25, 1).substr(0, 30)) + stco(100)), no_entry},
      {"entry count past the entries", movie(stsd(3, tmcd_entry(0, 25, 1).replace(4, 4, "avc1"))),
       no_entry},
      {"zero-size entries",
       movie(stsd(0xFFFFFFFF, u32(0) + "avc1" + std::string(20, '\0')) + stco(100)), no_entry},
      {"no chunk table", with([](FileSpec& s) { s.table = ChunkTable::None; }),
       "tmcd trak missing stco/co64"},
      {"stco cut short", movie(stsd(1, tmcd_entry(0, 25, 1)) + box("stco", u32(0) + u32(1))),
       "stco entry_count/offset unreadable"},
      {"co64 cut short",
       movie(stsd(1, tmcd_entry(0, 25, 1)) + box("co64", u32(0) + u32(1) + u32(0))),
       "co64 entry_count/offset unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      extract_tmcd(c.file);
      // Reached only when nothing was thrown; without it a missing error would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const Mp4TimecodeError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }

  // The sample lies beyond the fetched head.
  const std::string head = full.substr(0, full.size() - 2);
  try {
    extract_tmcd(head);
    ADD_FAILURE() << "no error";
  } catch (const Mp4TimecodeError& e) {
    EXPECT_EQ(e.what(), "tmcd sample at file offset " + std::to_string(full.size() - 4) +
                            " outside head-fetch buffer (len " + std::to_string(head.size()) +
                            ") \u2014 proxy likely has moov at end");
  }
}

TEST(FindAtom, SearchOrderAndMalformedBoxes) {
  const std::string inner = box("hdlr", "in");
  const std::string outer = box("hdlr", "out");
  struct Case {
    const char* name;
    std::string buf;
    std::optional<std::string> payload;  // of the box found
  };
  // A bad box ends the walk of its own level only. An undersized box at the top hides the outer
  // hdlr that follows it, whereas a trak too long for its moov ends the search inside moov and the
  // outer one is still found. A trak of size 0 takes the rest of moov, so the inner box counts as
  // its child. udta is not searched, which is why the hdlr inside it is passed over.
  const Case cases[] = {
      {"depth first in file order", box("moov", box("trak", box("mdia", inner))) + outer, "in"},
      {"containers only", box("udta", inner) + outer, "out"},
      {"every listed container",
       box("moov",
           box("trak", box("edts", box("mdia", box("minf", box("dinf", box("stbl", inner))))))) +
           outer,
       "in"},
      {"malformed box ends the walk", u32(4) + "free" + outer, std::nullopt},
      {"box past its range ends the walk", box("moov", u32(64) + "trak" + inner) + outer, "out"},
      {"size 0 runs to the end of the parent", box("moov", u32(0) + "trak" + inner) + outer, "in"},
      {"fewer than 8 bytes", std::string("\0\0\0\x07hdl", 7), std::nullopt},
      {"not there", box("moov", box("trak", "")), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find_atom(c.buf, 0, c.buf.size(), "hdlr");
    if (!c.payload) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    ASSERT_TRUE(found.has_value());
    // Both ends of a span are offsets into the whole buffer, so the payload length is their
    // difference.
    EXPECT_EQ(c.buf.substr(found->payload, found->end - found->payload), *c.payload);
  }

  // A range: only [start, end) is searched.
  const std::string two = outer + inner;
  // The second box is found at its absolute position: the range start is not subtracted, and the 8
  // bytes added are the box header.
  EXPECT_EQ(find_atom(two, outer.size(), two.size(), "hdlr"),
            (AtomSpan{outer.size() + 8, two.size()}));
  // Seven bytes cannot hold a box header, so the search ends without reading one.
  EXPECT_EQ(find_atom(two, 0, 7, "hdlr"), std::nullopt);
}

TEST(FindAtom, DeepNestingIsWalkedWithoutRecursion) {
  // Half a million nested boxes cost only 8 bytes each, about 4 MB in all, but one call frame per
  // level would exhaust the stack.
  constexpr size_t kDepth = 500000;
  const std::string target = box("stco", "deep");
  std::string buf;
  buf.reserve(kDepth * 8 + target.size());
  // Written from the outside in, so each size covers the headers still to come and the target:
  // 4000012 bytes for the first trak, 20 for the last.
  for (size_t i = 0; i < kDepth; ++i)
    buf += u32(static_cast<uint32_t>((kDepth - i) * 8 + target.size())) + "trak";
  buf += target;
  const auto found = find_atom(buf, 0, buf.size(), "stco");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->payload, kDepth * 8 + 8);
  // A failed search has to go down and come back through all the levels as well.
  EXPECT_EQ(find_atom(buf, 0, buf.size(), "co64"), std::nullopt);
}

TEST(FormatTcString, WholeRateCount) {
  struct Case {
    uint32_t frames;
    double rate;
    const char* text;
  };
  // The rate is rounded to a whole number first, and frames are then split by it: 23.976 counts as
  // 24, and 7 frames at 2.5 are 2 seconds and 1 frame at rate 3. A rate that rounds to 0, a
  // negative one and NaN give zeros, so nothing is divided by zero. At 1e12 the count never fills
  // a second, and the frames field grows past two digits.
  const Case cases[] = {
      {0, 25, "00:00:00:00"},
      {90000, 25, "01:00:00:00"},
      {107892, 30000.0 / 1001, "00:59:56:12"},
      {86399 * 24 + 23, 23.976, "23:59:59:23"},
      {24 * 86400 + 5, 24, "24:00:00:05"},
      {7, 2.5, "00:00:02:01"},  // 2.5 rounds away from zero to 3
      {7, 2.4999, "00:00:03:01"},
      {100, 0.49, "00:00:00:00"},
      {100, -30, "00:00:00:00"},
      {100, std::nan(""), "00:00:00:00"},
      {0xFFFFFFFE, 1e12, "00:00:00:4294967294"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_tc_string(c.frames, c.rate), c.text) << c.frames << " at " << c.rate;
  }
}

// --- The command against a stand-in server ---------------------------------------------------

std::string read_file(const fs::path& path) {
  // Binary mode, so that no platform changes the bytes through newline translation.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);)
    out.push_back(line);
  return out;
}

// The movie duration in milliseconds, as ffprobe reads it.
uint64_t probed_duration_ms(const fs::path& file) {
  const CapturedOutput out = run_capture(
      {"ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file}});
  // ffprobe prints seconds with a fraction; rounding instead of truncating avoids losing a
  // millisecond when the decimal has no exact double.
  return static_cast<uint64_t>(std::llround(std::stod(out.stdout_bytes) * 1000));
}

// Answers with the whole content, status 200 and no declared length, whatever the range.
void serve_whole(httplib::Response& res, std::string content) {
  // The provider runs after this function has returned, so it must share ownership of the content
  // instead of referring to a local.
  auto data = std::make_shared<std::string>(std::move(content));
  res.status = 200;
  res.set_chunked_content_provider(
      "video/quicktime", [data](size_t offset, httplib::DataSink& sink) {
        if (offset >= data->size()) {
          sink.done();
          return true;
        }
        // Sends at most 64 KiB per call; the server calls again with the next offset until done()
        // is signalled. A false result from write ends the transfer.
        const size_t n = std::min<size_t>(64 << 10, data->size() - offset);
        return sink.write(data->data() + offset, n);
      });
}

// Serves the fixtures under /files/ (with byte ranges) and /whole/ (always the whole file),
// 404 elsewhere; /huge answers ranges with a few bytes that hold no movie, and a
// plain GET with a declared length of 2 GiB.
class ProxyServer {
 public:
  ProxyServer()
      : server_([](httplib::Server& s) {
          s.set_mount_point("/files", testing::media_fixture_dir().string());
          s.Get("/whole/(.*)", [](const httplib::Request& req, httplib::Response& res) {
            // The part of the path after /whole/ names a file in the fixture folder.
            serve_whole(res, read_file(testing::media_fixture_dir() / req.matches[1].str()));
          });
          s.Get("/huge", [](const httplib::Request& req, httplib::Response& res) {
            if (req.has_header("Range")) {
              // Sixty-four zero bytes have no moov, so both range stages succeed as fetches but
              // fail to parse, which leads the command on to the plain GET.
              res.set_content(std::string(64, '\0'), "video/mp4");
              return;
            }
            // The declared length alone must make the client refuse. The zeros are produced in 64
            // KiB pieces on demand, so the 2 GiB never exist in memory.
            res.set_content_provider(size_t{2} << 30, "video/mp4",
                                     [](size_t, size_t, httplib::DataSink& sink) {
                                       const std::string zeros(1 << 16, '\0');
                                       return sink.write(zeros.data(), zeros.size());
                                     });
          });
        }) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<testing::RecordedRequest> requests() const { return server_.requests(); }

 private:
  TestHttpServer server_;
};

testing::HarnessRun extract(const std::string& url) {
  return testing::invoke_harness("extract_mp4_timecode", to_json_text(json{{"proxyUrl", url}}));
}

// An empty entry stands for a request without a Range header, which is how the full fetch shows
// itself.
std::vector<std::optional<std::string>> ranges_of(
    const std::vector<testing::RecordedRequest>& requests) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : requests)
    out.push_back(r.range);
  return out;
}

const std::string kTag = "[extract_mp4_timecode] ";
// Range ends are inclusive, so these ask for 4194304 bytes (4 MiB) and 33554432 bytes (32 MiB).
const std::string kStage1Range = "bytes=0-4194303";
const std::string kStage2Range = "bytes=0-33554431";

TEST(ExtractMp4Timecode, IndexAtTheFrontIsOneRangeRequest) {
  const fs::path file = testing::media_fixture(MediaFixture::TimecodeFaststartMov);
  ProxyServer server;
  const std::string url = server.url("/files/" + file.filename().string());
  // The expected log line holds the URL without this query and fragment, so a signature in the
  // query must not reach the log.
  const auto run = extract(url + "?X-Amz-Signature=secret#t=1");

  const uint64_t duration = probed_duration_ms(file);
  // Compares the raw line to pin the key order and the number format: fps is 25.0 in the answer
  // but 25 in the log.
  EXPECT_EQ(run.raw_lines.back(),
            "{\"ok\":{\"startTcMs\":3600000,\"fps\":25.0,\"tcString\":\"01:00:00:00\","
            "\"durationMs\":" +
                std::to_string(duration) + ",\"dropFrame\":false}}");
  EXPECT_EQ(
      lines_of(run.stderr_text),
      (std::vector<std::string>{
          kTag + "stage1 fetched " + std::to_string(fs::file_size(file)) + " bytes from " + url,
          kTag + "ok (stage1): tc=01:00:00:00 fps=25 start_ms=3600000 duration_ms=" +
              std::to_string(duration)}));
  const auto requests = server.requests();
  // One request shows that a successful first stage ends the work.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, kStage1Range);
  EXPECT_EQ(requests[0].user_agent, "velkora-desktop/0.1 (timecode-extractor)");
}

TEST(ExtractMp4Timecode, IndexBeyondFourMebibytesNeedsTheSecondStage) {
  const fs::path file = testing::media_fixture(MediaFixture::TimecodeMoovAtEndMov);
  // The test depends on this size: with a smaller file the first range would already hold the
  // movie box, and stage two would never run.
  ASSERT_GT(fs::file_size(file), kHeadFetchFirstBytes);
  // The first route honours the range; the second answers 200 with the whole file. The log must
  // read the same for both, so the client has to cut the body at 4194304 bytes by itself.
  for (const char* route : {"/files/", "/whole/"}) {
    SCOPED_TRACE(route);
    ProxyServer server;
    const std::string url = server.url(route + file.filename().string());
    const auto run = extract(url);
    EXPECT_EQ(run.answer()["ok"]["startTcMs"], 3599000);
    EXPECT_EQ(run.answer()["ok"]["tcString"], "00:59:59:00");
    EXPECT_EQ(lines_of(run.stderr_text),
              (std::vector<std::string>{
                  kTag + "stage1 fetched 4194304 bytes from " + url,
                  kTag + "stage1 failed: moov atom not found in buffer (may be at end of file)",
                  kTag + "stage2 fetched " + std::to_string(fs::file_size(file)) + " bytes",
                  kTag + "ok (stage2): tc=00:59:59:00 fps=25 start_ms=3599000"}));
    EXPECT_EQ(ranges_of(server.requests()),
              (std::vector<std::optional<std::string>>{kStage1Range, kStage2Range}));
  }
}

TEST(ExtractMp4Timecode, FileWithoutTimecodeTriesAllThreeStages) {
  const fs::path file = testing::media_fixture(MediaFixture::LongGopMp4);
  ProxyServer server;
  const std::string url = server.url("/files/" + file.filename().string());
  const auto run = extract(url);
  EXPECT_EQ(run.answer(), json({{"error", "no tmcd track found in this mp4"}}));
  const std::string size = std::to_string(fs::file_size(file));
  // The fixture is smaller than the first range, so all three stages see the same bytes. The
  // command does not use that to stop early: each parse failure still leads to the next fetch.
  EXPECT_EQ(lines_of(run.stderr_text),
            (std::vector<std::string>{kTag + "stage1 fetched " + size + " bytes from " + url,
                                      kTag + "stage1 failed: no tmcd track found in this mp4",
                                      kTag + "stage2 fetched " + size + " bytes",
                                      kTag + "stage2 failed: no tmcd track found in this mp4",
                                      kTag + "falling back to full-file fetch",
                                      kTag + "stage3 fetched full " + size + " bytes",
                                      kTag + "stage3 failed: no tmcd track found in this mp4"}));
  EXPECT_EQ(ranges_of(server.requests()),
            (std::vector<std::optional<std::string>>{kStage1Range, kStage2Range, std::nullopt}));
}

TEST(ExtractMp4Timecode, FetchFailuresEndTheCommand) {
  ProxyServer server;
  std::string gone_url;
  {
    // The server is gone at the end of this block, which leaves a URL whose port refuses
    // connections.
    TestHttpServer gone([](httplib::Server&) {});
    gone_url = gone.url("/a.mov");
  }
  struct Case {
    std::string url;
    std::string error;  // exact, or a prefix when it ends with "…"
    size_t requests;
  };
  // A failed fetch ends the command, unlike a failed parse: the 404 costs one request and no
  // further stage. The /huge case gets through two range stages and is refused at the third
  // because 2147483648 declared bytes exceed the cap of 1073741824. The last two cases never reach
  // this server.
  const Case cases[] = {
      {server.url("/missing.mov"), "range fetch status 404 Not Found", 1},
      {server.url("/huge"), "proxy is 2147483648 bytes, exceeds 1073741824 byte safety cap", 3},
      {gone_url, "range fetch failed: Couldn't connect to server…", 0},
      {"file:///etc/passwd", "range fetch failed: Unsupported protocol…", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The server is shared by the cases, so each one counts only the requests added since it
    // began.
    const size_t before = server.requests().size();
    const auto run = extract(c.url);
    const std::string error = run.answer().value("error", "");
    // The ellipsis is three bytes long in UTF-8; the part before it must match, and what the HTTP
    // library appends may vary.
    if (c.error.ends_with("…")) {
      EXPECT_THAT(error, ::testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(server.requests().size() - before, c.requests);
  }
}

TEST(ExtractMp4Timecode, DropFrameProxy) {
  const fs::path file = testing::media_fixture(MediaFixture::TimecodeDropFrameMov);
  ProxyServer server;
  const auto run = extract(server.url("/files/" + file.filename().string()));
  const json answer = run.answer()["ok"];
  // The same values as the synthetic drop-frame case above, this time from a real file and through
  // the command.
  EXPECT_EQ(answer["startTcMs"], 3599996);
  EXPECT_EQ(answer["tcString"], "00:59:56:12");
  // An exact comparison: the rate has to survive being written as JSON and read back without
  // losing a digit.
  EXPECT_EQ(answer["fps"].get<double>(), 30000.0 / 1001);
  EXPECT_EQ(answer["dropFrame"], true);
  EXPECT_THAT(run.stderr_text,
              ::testing::HasSubstr("ok (stage1): tc=00:59:56:12 fps=29.97002997002997 "
                                   "start_ms=3599996 duration_ms="));
}

TEST(FullFetchCapped, UndeclaredLengthStopsAtTheCap) {
  // Shared with the provider, which runs on a server thread and may still be writing while the
  // test reads the count.
  auto written = std::make_shared<std::atomic<size_t>>(0);
  TestHttpServer server([&](httplib::Server& s) {
    s.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
      // This stream never calls done(), so only the client can end it by closing the connection.
      res.set_chunked_content_provider("video/mp4", [written](size_t, httplib::DataSink& sink) {
        const std::string piece(1 << 16, 'x');
        if (!sink.write(piece.data(), piece.size()))
          return false;
        *written += piece.size();
        return true;
      });
    });
    s.Get("/error", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  });
  HttpClient client;
  // Without a declared length, reaching the cap is not an error: the body is cut to exactly 1 MiB.
  // A declared length over the cap is refused instead, as the /huge case shows.
  EXPECT_EQ(full_fetch_capped(client, server.url("/stream"), 1 << 20).size(), size_t{1} << 20);
  // The server may get ahead of the client by what the socket buffers hold, so the bound is loose;
  // it only has to show that the transfer was broken off.
  EXPECT_LT(written->load(), size_t{256} << 20);
  try {
    full_fetch_capped(client, server.url("/error"));
    ADD_FAILURE() << "no error";
  } catch (const FetchError& e) {
    EXPECT_STREQ(e.what(), "full fetch status 500 Internal Server Error");
  }
}

}  // namespace
}  // namespace velkora
