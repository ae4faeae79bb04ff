/*
 * Finds the start timecode of an MP4 behind a URL by downloading as little of it as will do.
 * extract_mp4_timecode fetches a short head, then a longer one, then the whole file, and hands
 * each buffer to extract_tmcd, which walks the box tree from moov to the timecode track and reads
 * that track's first sample. A parse error moves on to the next stage, while a fetch error ends
 * the command. Each buffer starts at byte 0 of the file, because the sample's position is an
 * absolute file offset used directly as an index.
 */
#include "media/probe/timecode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/command_error.h"
#include "common/number_text.h"

namespace velkora {

namespace {

constexpr const char* kUserAgent = "velkora-desktop/0.1 (timecode-extractor)";
constexpr const char* kLogTag = "[extract_mp4_timecode] ";

constexpr const char* kMoovNotFound = "moov atom not found in buffer (may be at end of file)";
// Shared by a sample table too short to read and one without a usable tmcd entry.
constexpr const char* kNoTmcdEntry = "tmcd trak stsd missing tmcd sample entry";

// The caller must have checked that four bytes are there. Going through uint8_t stops a char above
// 0x7F from being sign-extended; the bytes 00 00 03 E8 give 1000.
uint32_t be32(std::string_view buf, size_t at) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

uint64_t be64(std::string_view buf, size_t at) {
  return (uint64_t{be32(buf, at)} << 32) | be32(buf, at + 4);
}

// True when the `count` bytes from `at` lie within [0, limit).
bool within(size_t at, size_t count, size_t limit) {
  // The first test keeps the subtraction from wrapping. Writing it as at + count <= limit could
  // overflow for a large count.
  return at <= limit && count <= limit - at;
}

// `payload` and `end` are offsets from the start of the buffer, not of the box, and `type` is a
// view into the buffer, so a Box must not outlive it.
struct Box {
  std::string_view type;
  size_t payload = 0;
  size_t end = 0;
};

// The box whose header starts at `at`, in a range that ends at `limit` (not beyond the
// buffer); nullopt when it is malformed or its header is not in the range.
std::optional<Box> read_box(std::string_view buf, size_t at, size_t limit) {
  limit = std::min(limit, buf.size());
  if (!within(at, 8, limit))
    return std::nullopt;
  uint64_t size = be32(buf, at);
  size_t header = 8;
  // A 32-bit size of 1 means that the real size follows as 64 bits, making the header 16 bytes
  // long; a size of 0 means that the box runs to the end of its range.
  if (size == 1) {
    if (!within(at, 16, limit))
      return std::nullopt;
    size = be64(buf, at + 8);
    header = 16;
  } else if (size == 0) {
    size = limit - at;
  }
  // A size below the header (a 64-bit size of 0 included) or past the range is malformed.
  if (size < header || size > limit - at)
    return std::nullopt;
  return Box{buf.substr(at + 4, 4), at + header, at + static_cast<size_t>(size)};
}

// Types whose payload is nothing but child boxes, which find_atom may therefore enter. stsd is not
// among them: a version and an entry count precede its entries, so tmcd_sample_entry reads it by
// hand.
bool is_container(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kContainers = {"moov", "trak", "edts", "mdia",
                                                                  "minf", "dinf", "stbl"};
  return std::find(kContainers.begin(), kContainers.end(), type) != kContainers.end();
}

// The direct children of [start, end) whose type is `type`, in file order.
std::vector<Box> children_of_type(std::string_view buf, size_t start, size_t end,
                                  std::string_view type) {
  std::vector<Box> out;
  size_t at = start;
  while (within(at, 8, end)) {
    const std::optional<Box> box = read_box(buf, at, end);
    // A malformed box hides where the next one starts, so the walk stops and keeps what it has
    // found. Otherwise each step moves at least 8 bytes on, which guarantees an end.
    if (!box)
      break;
    if (box->type == type)
      out.push_back(*box);
    at = box->end;
  }
  return out;
}

// Reads timescale and duration from mvhd and gives 0 when they are missing, unreadable or the
// timescale is 0. A timescale of 600 and a duration of 9000 give 15000 ms.
uint64_t movie_duration_ms(std::string_view buf, const Box& moov) {
  const std::optional<AtomSpan> mvhd = find_atom(buf, moov.payload, moov.end, "mvhd");
  if (!mvhd || mvhd->payload >= buf.size())
    return 0;
  const size_t p = mvhd->payload;
  const bool version1 = static_cast<uint8_t>(buf[p]) == 1;
  // Version 1 stores the two dates before the timescale as 64-bit values instead of 32-bit ones,
  // which moves the timescale from byte 12 to byte 20, and it widens the duration to 64 bits.
  const size_t timescale_at = p + (version1 ? 20 : 12);
  const size_t duration_at = p + (version1 ? 24 : 16);
  if (!within(timescale_at, 4, buf.size()) || !within(duration_at, version1 ? 8 : 4, buf.size()))
    return 0;
  const uint64_t timescale = be32(buf, timescale_at);
  const uint64_t duration = version1 ? be64(buf, duration_at) : be32(buf, duration_at);
  if (timescale == 0)
    return 0;
  // Exact for every 64-bit duration; a result beyond 64 bits saturates.
  const unsigned __int128 ms = static_cast<unsigned __int128>(duration) * 1000 / timescale;
  return ms > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                   : static_cast<uint64_t>(ms);
}

struct TmcdEntry {
  uint32_t flags = 0;
  uint32_t timescale = 0;
  uint32_t frame_duration = 0;
};

// Steps through the entries of stsd, which start after 4 bytes of version and flags and a 4-byte
// count. The count comes from the file, so the bounds tests inside the loop, not the count, keep
// the reads within the buffer.
TmcdEntry tmcd_sample_entry(std::string_view buf, const AtomSpan& stsd) {
  if (!within(stsd.payload + 4, 4, buf.size()))
    throw Mp4TimecodeError(kNoTmcdEntry);
  const uint32_t count = be32(buf, stsd.payload + 4);
  size_t at = stsd.payload + 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (!within(at, 16, stsd.end) || !within(at, 8, buf.size()))
      break;
    const uint32_t size = be32(buf, at);
    if (buf.substr(at + 4, 4) == "tmcd") {
      // A tmcd entry that is cut short ends the search with the error; later entries are not
      // tried.
      if (!within(at, 34, stsd.end) || !within(at, 33, buf.size()))
        break;
      // Offsets count from the entry's size field: 8 bytes of size and type, 8 of reserved space
      // and data reference index and 4 more reserved come before the flags at 20.
      return {be32(buf, at + 20), be32(buf, at + 24), be32(buf, at + 28)};
    }
    // An entry shorter than its own header cannot be stepped over.
    if (size < 8)
      break;
    at += size;
  }
  throw Mp4TimecodeError(kNoTmcdEntry);
}

// Gives the absolute file offset of the track's first chunk, where the timecode sample lies. The
// 32-bit table stco is preferred and the 64-bit co64 is used when there is none. In both, 4 bytes
// of version and flags and a 4-byte count precede the first offset, hence the + 8.
uint64_t first_chunk_offset(std::string_view buf, const AtomSpan& stbl) {
  if (const auto stco = find_atom(buf, stbl.payload, stbl.end, "stco")) {
    if (!within(stco->payload, 12, buf.size()))
      throw Mp4TimecodeError("stco entry_count/offset unreadable");
    return be32(buf, stco->payload + 8);
  }
  const auto co64 = find_atom(buf, stbl.payload, stbl.end, "co64");
  if (!co64)
    throw Mp4TimecodeError("tmcd trak missing stco/co64");
  if (!within(co64->payload, 16, buf.size()))
    throw Mp4TimecodeError("co64 entry_count/offset unreadable");
  return be64(buf, co64->payload + 8);
}

// The URL as written in diagnostics: without its query string and fragment, which may carry
// signatures.
std::string_view url_for_log(std::string_view url) {
  // With neither character present find_first_of gives npos, and substr then keeps the whole text.
  return url.substr(0, url.find_first_of("?#"));
}

void log_line(const std::string& text) {
  const std::string line = kLogTag + text + "\n";
  // The line goes out in a single write so that output from other threads does not land in the
  // middle of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string ok_line(std::string_view stage, const Mp4TimecodeResult& r, bool with_duration) {
  std::string line = "ok (" + std::string(stage) + "): tc=" + r.tc_string +
                     " fps=" + shortest_text(r.fps) + " start_ms=" + int_text(r.start_tc_ms);
  if (with_duration)
    line += " duration_ms=" + int_text(r.duration_ms);
  return line;
}

}  // namespace

ordered_json to_json(const Mp4TimecodeResult& result) {
  return ordered_json{{"startTcMs", result.start_tc_ms},
                      {"fps", result.fps},
                      {"tcString", result.tc_string},
                      {"durationMs", result.duration_ms},
                      {"dropFrame", result.drop_frame}};
}

// Fetches the bytes `first` to `last`, both included. Transport errors and unsuccessful statuses
// both leave as FetchError, with a text that tells a failed request from a failed body.
std::string range_fetch(HttpClient& client, const std::string& url, uint64_t first, uint64_t last) {
  HttpResponse response;
  try {
    const uint64_t span = last >= first ? last - first : 0;
    // An inclusive range holds one byte more than the difference: 0 to 99 is 100 bytes. The full
    // 64-bit range would wrap to 0 here, so it stays at the maximum.
    const uint64_t wanted = span < std::numeric_limits<uint64_t>::max() ? span + 1 : span;
    response = client.fetch({url, std::pair{first, last}, {}}, wanted,
                            [](const HttpResponseHead& head) { return head.success(); });
  } catch (const HttpError& e) {
    throw FetchError(std::string(e.stage == HttpError::Stage::Body ? "read range body failed: "
                                                                   : "range fetch failed: ") +
                     e.what());
  }
  if (!response.head.success()) {
    throw FetchError("range fetch status " +
                     http_status_text(response.head.status, response.head.reason));
  }
  // `body` is a member, so returning it without std::move would copy the whole download.
  return std::move(response.body);
}

std::string full_fetch_capped(HttpClient& client, const std::string& url, uint64_t cap) {
  HttpResponse response;
  try {
    response = client.fetch({url, std::nullopt, {}}, cap, [cap](const HttpResponseHead& head) {
      // A response that states no length counts as 0 and passes this test. The same test is
      // repeated after the fetch to turn a refusal into a message with both sizes.
      return head.success() && head.content_length.value_or(0) <= cap;
    });
  } catch (const HttpError& e) {
    throw FetchError(std::string(e.stage == HttpError::Stage::Body ? "read full body failed: "
                                                                   : "full fetch failed: ") +
                     e.what());
  }
  const HttpResponseHead& head = response.head;
  if (!head.success())
    throw FetchError("full fetch status " + http_status_text(head.status, head.reason));
  if (head.content_length.value_or(0) > cap) {
    throw FetchError("proxy is " + int_text(*head.content_length) + " bytes, exceeds " +
                     int_text(cap) + " byte safety cap");
  }
  return std::move(response.body);
}

// Returns the first box of `type` in file order, at any depth inside known containers; a parent is
// compared before its children. The stack holds one range for each open level, with `at` marking
// where that level resumes.
std::optional<AtomSpan> find_atom(std::string_view buf, size_t start, size_t end,
                                  std::string_view type) {
  end = std::min(end, buf.size());
  if (!within(start, 8, end))
    return std::nullopt;
  // Depth first without recursion: nesting is bounded only by the buffer.
  struct Range {
    size_t at;
    size_t end;
  };
  std::vector<Range> ranges{{start, end}};
  while (!ranges.empty()) {
    Range& range = ranges.back();
    const std::optional<Box> box =
        within(range.at, 8, range.end) ? read_box(buf, range.at, range.end) : std::nullopt;
    // The end of a range and a malformed box are treated alike: this level is dropped and the
    // search goes on in its parent.
    if (!box) {
      ranges.pop_back();
      continue;
    }
    // The position must move past the box before push_back below, which may reallocate the vector
    // and leave `range` dangling. It also makes the parent resume after the child.
    range.at = box->end;
    if (box->type == type)
      return AtomSpan{box->payload, box->end};
    if (is_container(box->type))
      ranges.push_back({box->payload, box->end});
  }
  return std::nullopt;
}

// Parses a buffer that begins at the start of the file. Whatever prevents a timecode from being
// read is thrown as Mp4TimecodeError, which the caller takes as a reason to fetch more.
Mp4TimecodeResult extract_tmcd(std::string_view buf) {
  const size_t len = buf.size();
  if (len < 8)
    throw Mp4TimecodeError(kMoovNotFound);
  std::optional<Box> moov;
  for (size_t at = 0; within(at, 8, len);) {
    const std::optional<Box> box = read_box(buf, at, len);
    // read_box rejects a box that runs past the buffer. A moov cut off by a partial fetch, or a
    // large box in front of it that is not fully loaded, therefore counts as moov not found.
    if (!box)
      break;
    if (box->type == "moov") {
      moov = box;
      break;
    }
    at = box->end;
  }
  if (!moov)
    throw Mp4TimecodeError(kMoovNotFound);

  Mp4TimecodeResult result;
  result.duration_ms = movie_duration_ms(buf, *moov);

  const std::vector<Box> tracks = children_of_type(buf, moov->payload, moov->end, "trak");
  if (tracks.empty())
    throw Mp4TimecodeError("no trak atoms in moov");
  const Box* timecode_track = nullptr;
  for (const Box& track : tracks) {
    const auto hdlr = find_atom(buf, track.payload, track.end, "hdlr");
    // The handler type follows 4 bytes of version and flags and 4 further bytes, so 12 bytes of
    // payload are needed to read it. The first matching track wins.
    if (hdlr && hdlr->end - hdlr->payload >= 12 && buf.substr(hdlr->payload + 8, 4) == "tmcd") {
      timecode_track = &track;
      break;
    }
  }
  if (timecode_track == nullptr)
    throw Mp4TimecodeError("no tmcd track found in this mp4");

  const auto stbl = find_atom(buf, timecode_track->payload, timecode_track->end, "stbl");
  if (!stbl)
    throw Mp4TimecodeError("tmcd trak missing stbl");
  const auto stsd = find_atom(buf, stbl->payload, stbl->end, "stsd");
  if (!stsd)
    throw Mp4TimecodeError("tmcd trak missing stsd");
  const TmcdEntry entry = tmcd_sample_entry(buf, *stsd);
  // A timescale of 30000 with a frame duration of 1001 gives about 29.97. The fallback of 25
  // avoids a division by zero.
  result.fps = entry.frame_duration == 0 ? 25.0
                                         : static_cast<double>(entry.timescale) /
                                               static_cast<double>(entry.frame_duration);
  result.drop_frame = (entry.flags & 1) != 0;

  const uint64_t offset = first_chunk_offset(buf, *stbl);
  // The order of the tests matters: len - offset is unsigned and would wrap if the offset lay
  // beyond the buffer.
  if (offset > len || len - offset < 4) {
    throw Mp4TimecodeError("tmcd sample at file offset " + int_text(offset) +
                           " outside head-fetch buffer (len " + int_text(len) +
                           ") \u2014 proxy likely has moov at end");
  }
  // The sample is one 32-bit frame count from 00:00:00:00. At 25 fps, 90000 gives 3600000 ms and
  // the text 01:00:00:00.
  const uint32_t frame_number = be32(buf, static_cast<size_t>(offset));
  result.start_tc_ms =
      result.fps > 0 ? saturating_cast<uint64_t>(
                           std::trunc(static_cast<double>(frame_number) * 1000.0 / result.fps))
                     : 0;
  result.tc_string = format_tc_string(frame_number, result.fps);
  return result;
}

// Counts in whole frames at the rounded rate: frame 107892 at 29.97 uses 30, which leaves frame 12
// and 3596 seconds, so the text is 00:59:56:12. Hours do not wrap at 24.
std::string format_tc_string(uint32_t frame_number, double rate) {
  // NaN is caught first and becomes 0, as does a rate that rounds to 0; both return the fixed text
  // before the remainder and division below, which need a non-zero divisor.
  const uint32_t whole = std::isnan(rate) ? 0 : saturating_cast<uint32_t>(std::round(rate));
  if (whole == 0)
    return "00:00:00:00";
  const uint32_t frames = frame_number % whole;
  const uint32_t seconds = frame_number / whole;
  const auto two_digits = [](uint32_t v) {
    std::string text = int_text(v);
    return text.size() < 2 ? "0" + text : text;
  };
  return two_digits(seconds / 3600) + ":" + two_digits((seconds / 60) % 60) + ":" +
         two_digits(seconds % 60) + ":" + two_digits(frames);
}

// Tries the stages in order of cost. Each of the first two ends by returning a result or by
// logging the parse error and falling through. Each fetch starts again at byte 0 instead of adding
// to the previous buffer, so `extract_tmcd` needs no knowledge of stages.
Mp4TimecodeResult extract_mp4_timecode(const std::string& proxy_url) {
  // The optional lets construction have its own error text while the client stays alive for all
  // three stages.
  std::optional<HttpClient> client;
  try {
    client.emplace(HttpClientOptions{kUserAgent});
  } catch (const HttpError& e) {
    throw CommandError(std::string("client build failed: ") + e.what());
  }

  try {
    // The range includes its last byte, hence the - 1.
    const std::string head = range_fetch(*client, proxy_url, 0, kHeadFetchFirstBytes - 1);
    log_line("stage1 fetched " + int_text(head.size()) + " bytes from " +
             std::string(url_for_log(proxy_url)));
    try {
      const Mp4TimecodeResult r = extract_tmcd(head);
      log_line(ok_line("stage1", r, true));
      return r;
    } catch (const Mp4TimecodeError& e) {
      log_line(std::string("stage1 failed: ") + e.what());
    }

    const std::string longer = range_fetch(*client, proxy_url, 0, kHeadFetchSecondBytes - 1);
    log_line("stage2 fetched " + int_text(longer.size()) + " bytes");
    try {
      const Mp4TimecodeResult r = extract_tmcd(longer);
      log_line(ok_line("stage2", r, false));
      return r;
    } catch (const Mp4TimecodeError& e) {
      log_line(std::string("stage2 failed: ") + e.what());
      log_line("falling back to full-file fetch");
    }

    const std::string whole = full_fetch_capped(*client, proxy_url);
    log_line("stage3 fetched full " + int_text(whole.size()) + " bytes");
    try {
      const Mp4TimecodeResult r = extract_tmcd(whole);
      log_line(ok_line("stage3", r, false));
      return r;
    } catch (const Mp4TimecodeError& e) {
      log_line(std::string("stage3 failed: ") + e.what());
      // No larger buffer remains to be tried, so this parse error becomes the command's error.
      throw CommandError(e.what());
    }
  } catch (const FetchError& e) {
    throw CommandError(e.what());
  }
}

void register_mp4_timecode_commands(CommandTable& table) {
  table.add("extract_mp4_timecode", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto proxy_url = args.get<std::string>("proxyUrl");
    // One call may make three downloads in turn before it answers, and a CommandError passes out
    // of the handler uncaught.
    return Answer::of(to_json(extract_mp4_timecode(proxy_url)));
  });
}

}  // namespace velkora
