// The desktop layer's rules that need no window: who may call the core, where a page may
// navigate, how requests and answers travel, byte ranges, and the ordering of events per window.
#include <gtest/gtest.h>

#include "desktop/bridge_protocol.h"
#include "desktop/byte_range.h"
#include "desktop/event_router.h"
#include "desktop/navigation_policy.h"

namespace velkora::desktop {
namespace {

// Feeds tables of inputs to the desktop layer's functions and compares each result with the
// expected one, without a window or a server. The bridge and navigation cases pair accepted
// addresses with near misses, the payload and range cases cover malformed input, and the router
// tests follow one sequence of calls, where each step depends on the queues left by the steps
// before it. Most loops print the input on failure, since the line number alone does not tell
// which case failed.
TEST(Bridge, OnlyTheApplicationsOwnPagesMayCall) {
  struct Case {
    const char* top_frame;
    std::optional<std::string_view> origin;
    bool allowed;
  };
  const Case cases[] = {
      {"app://localhost/index.html", "app://localhost", true},
      {"app://localhost/", "app://localhost", true},
      {"app://localhost/index.html?popout=1", "app://localhost", true},
      {"app://localhost/index.html", std::nullopt, false},  // no Origin at all
      {"app://localhost/index.html", "null", false},        // sandboxed frame
      {"app://localhost/index.html", "http://127.0.0.1:80", false},
      {"app://localhost/index.html", "app://localhost/", false},
      {"app://localhost.evil/index.html", "app://localhost", false},
      {"app://localhost", "app://localhost", false},
      {"https://example.com/", "app://localhost", false},  // another site in the top frame
      {"about:blank", "app://localhost", false},
      {"", "app://localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_caller_allowed(c.top_frame, c.origin), c.allowed)
        << c.top_frame << " / " << c.origin.value_or("(none)");
  }
}

TEST(Navigation, OnlyTheOwnPageLoadsAndFollowedWebLinksGoToTheBrowser) {
  using enum NavigationVerdict;
  struct Case {
    const char* uri;
    bool new_window;
    bool user_gesture;
    NavigationVerdict verdict;
  };
  // For a web address the gesture decides: with one it goes to the browser, whether or not a new
  // window was asked for, and without one it is refused. A gesture does not help file or
  // javascript addresses, and the application's own page is refused as soon as it asks for a new
  // window.
  const Case cases[] = {
      {"app://localhost/index.html", false, false, Load},
      {"app://localhost/index.html?popout=1", false, true, Load},
      {"about:blank", false, false, Load},
      {"about:srcdoc", false, false, Load},
      {"app://localhost/index.html", true, true, Refuse},  // no window of its own making
      {"app://localhost.evil/index.html", false, true, Refuse},
      {"app://localhost", false, false, Refuse},
      {"https://example.com/", false, true, OpenInBrowser},
      {"http://example.com/", true, true, OpenInBrowser},
      {"https://example.com/", false, false, Refuse},  // script alone opens nothing
      {"file:///etc/passwd", false, true, Refuse},
      {"javascript:alert(1)", false, true, Refuse},
      {"", false, true, Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_verdict(c.uri, c.new_window, c.user_gesture), c.verdict)
        << c.uri << (c.new_window ? " (new window)" : "") << (c.user_gesture ? " (gesture)" : "");
  }
}

TEST(Bridge, CommandNamesAndPercentEscapes) {
  // The leading slash is dropped and the rest decoded, so %3A and %7C come back as a colon and a
  // bar. A path with nothing after the slash has no command name.
  EXPECT_EQ(command_name_from_path("/plugin%3Aevent%7Cready"), "plugin:event|ready");
  EXPECT_EQ(command_name_from_path("/read_text_file"), "read_text_file");
  EXPECT_EQ(command_name_from_path("/"), std::nullopt);
  EXPECT_EQ(command_name_from_path(""), std::nullopt);
  EXPECT_EQ(percent_decode("%2Ftmp%2Fa%20b%C3%A9.mp4"), "/tmp/a b\xC3\xA9.mp4");
  EXPECT_EQ(percent_decode("100%25"), "100%");
  // Cut-off escapes and non-hex digits fail the whole text instead of passing through, and so does
  // an escape for a zero byte.
  for (const char* bad : {"%", "%2", "%zz", "a%0", "%00", "x%00y"}) {
    EXPECT_EQ(percent_decode(bad), std::nullopt) << bad;
  }
}

TEST(Bridge, BodiesBecomeJsonArgumentsOrRawBytes) {
  // The value is 2^64 - 1, which a double cannot hold exactly, so it survives only if it is kept
  // as an unsigned integer.
  const Payload args = read_payload(R"({"b":1,"a":18446744073709551615})", "application/json");
  ASSERT_TRUE(std::holds_alternative<json>(args));
  EXPECT_EQ(std::get<json>(args)["a"].get<uint64_t>(), 18446744073709551615ull);

  // The explicit length is needed because the text begins with a zero byte, which would otherwise
  // end it at once.
  const std::string binary("\x00\xff{", 3);
  const Payload raw = read_payload(binary, "application/json");  // not JSON: raw bytes
  ASSERT_TRUE(std::holds_alternative<Bytes>(raw));
  EXPECT_EQ(std::get<Bytes>(raw), (Bytes{0x00, 0xff, '{'}));

  // Declared raw bytes stay bytes even when they happen to read as JSON.
  const Payload declared = read_payload("[1,2]", "application/octet-stream");
  ASSERT_TRUE(std::holds_alternative<Bytes>(declared));
  EXPECT_EQ(std::get<Bytes>(declared).size(), 5u);

  // An empty body without a content type counts as raw bytes, not as JSON null.
  EXPECT_TRUE(std::holds_alternative<Bytes>(read_payload("", std::nullopt)));
}

TEST(Bridge, AnswersMapToStatusAndContentType) {
  const std::tuple<Answer, int, std::string_view> cases[] = {
      {Answer::of(ordered_json{{"z", 1}, {"a", 2}}), 200, "application/json"},
      {Answer::null(), 200, "application/json"},
      {Answer::raw({1, 2, 3}), 200, "application/octet-stream"},
      {Answer::failure("Command x not found"), 400, "text/plain; charset=utf-8"},
  };
  for (const auto& [answer, status, type] : cases) {
    EXPECT_EQ(answer_status(answer), status);
    EXPECT_EQ(answer_content_type(answer), type);
  }
}

TEST(Bridge, OnlyARequestThatAcceptsAHeldAnswerGetsOne) {
  // Only the exact type counts, in any letter case and with parameters or spaces around it.
  // Wildcards do not, so a caller that merely accepts everything is not handed an answer it must
  // fetch separately.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"application/json, application/octet-stream, text/uri-list", true},
      {"Text/URI-List;q=0.5", true},
      {" text/uri-list ,*/*", true},
      {std::nullopt, false},
      {"*/*", false},
      {"text/*", false},
      {"application/octet-stream", false},
      {"text/uri-lists", false},
  };
  for (const auto& [accept, held] : cases)
    EXPECT_EQ(accepts_held_answer(accept), held) << accept.value_or("(none)");
}

TEST(ByteRanges, RangeHeadersAgainstAResourceSize) {
  using K = RangeDecision::Kind;
  struct Case {
    std::optional<std::string_view> header;
    uint64_t size;
    K kind;
    uint64_t start;
    uint64_t length;
  };
  // Two kinds of bad header differ: a readable range that selects no byte is Unsatisfiable, while
  // an unreadable, reversed or multiple range is ignored and the whole resource is served. The
  // 20-digit start exceeds 64 bits and so counts as unreadable.
  const Case cases[] = {
      {std::nullopt, 1000, K::Whole, 0, 1000},
      {"bytes=0-99", 1000, K::Partial, 0, 100},
      {"bytes=900-", 1000, K::Partial, 900, 100},
      {"bytes=900-5000", 1000, K::Partial, 900, 100},  // the end is clipped to the size
      {"bytes=-100", 1000, K::Partial, 900, 100},
      {"bytes=-5000", 1000, K::Partial, 0, 1000},
      {"Bytes=5-5 ", 1000, K::Partial, 5, 1},  // the unit is case-insensitive
      {"bytes=999-999", 1000, K::Partial, 999, 1},
      {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=5-4", 1000, K::Whole, 0, 1000},  // unreadable: ignored
      {"bytes=0-1,5-6", 1000, K::Whole, 0, 1000},
      {"items=0-1", 1000, K::Whole, 0, 1000},
      {"bytes=a-b", 1000, K::Whole, 0, 1000},
      {"bytes=99999999999999999999-", 1000, K::Whole, 0, 1000},
  };
  for (const auto& c : cases) {
    const RangeDecision d = decide_range(c.header, c.size);
    EXPECT_EQ(d.kind, c.kind) << c.header.value_or("(none)");
    // Start and length mean nothing when no range can be served, so they are compared only for the
    // other kinds.
    if (d.kind != K::Unsatisfiable) {
      EXPECT_EQ(d.start, c.start) << c.header.value_or("(none)");
      EXPECT_EQ(d.length, c.length) << c.header.value_or("(none)");
    }
  }
  // The header's end is inclusive: start 900 and length 100 give 900 + 100 - 1 = 999.
  EXPECT_EQ(content_range(decide_range("bytes=900-", 1000), 1000), "bytes 900-999/1000");
  EXPECT_EQ(content_range(decide_range("bytes=1000-", 1000), 1000), "bytes */1000");
}

std::vector<std::string> names(const std::deque<PageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e.name + "=" + e.payload_json);
  return out;
}

TEST(EventRouter, PagesGetEventsOnlyOnceReadyAndInOrder) {
  EventRouter router;
  router.add_window("main");
  router.add_window("popout-1");
  // The result names the windows whose pages are ready now. Here it is empty, yet the event is
  // queued for both windows.
  EXPECT_TRUE(router.broadcast({"a", "1"}).empty());  // nobody ready yet
  EXPECT_EQ(names(router.page_ready("main")), (std::vector<std::string>{"a=1"}));
  EXPECT_EQ(router.broadcast({"b", "2"}), (std::vector<std::string>{"main"}));
  // Being ready is tracked per window: main got "a" from its queue and "b" directly, while
  // popout-1 still has both waiting.
  EXPECT_EQ(router.waiting("popout-1"), 2u);

  // A reload makes the page wait again; what was queued stays for the new page.
  router.page_loading("popout-1");
  router.page_loading("main");
  router.broadcast({"c", "3"});
  EXPECT_EQ(names(router.page_ready("popout-1")), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  // Event "b" is not repeated, because main was ready when it was broadcast; only what came after
  // page_loading was queued.
  EXPECT_EQ(names(router.page_ready("main")), (std::vector<std::string>{"c=3"}));
  EXPECT_TRUE(router.page_ready("main").empty());  // a second ready has nothing left

  router.remove_window("popout-1");
  EXPECT_EQ(router.broadcast({"d", "4"}), (std::vector<std::string>{"main"}));
  EXPECT_TRUE(router.page_ready("popout-1").empty());  // unknown windows are ignored
}

TEST(EventRouter, APageThatNeverGetsReadyKeepsOnlyTheNewestEvents) {
  EventRouter router;
  router.add_window("blackout-shield");
  // Five events more than the queue holds: payloads 0 to 4 are dropped, so the oldest one kept is
  // "5" and the newest is total - 1.
  const size_t total = EventRouter::kMaxWaiting + 5;
  for (size_t i = 0; i < total; ++i)
    router.broadcast({"tick", std::to_string(i)});
  EXPECT_EQ(router.waiting("blackout-shield"), EventRouter::kMaxWaiting);
  const auto kept = router.page_ready("blackout-shield");
  EXPECT_EQ(kept.front().payload_json, "5");
  EXPECT_EQ(kept.back().payload_json, std::to_string(total - 1));
}

}  // namespace
}  // namespace velkora::desktop
