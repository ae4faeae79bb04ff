/*
 * Drives the blackout shield and content protection commands against windows that exist only in
 * memory. A call goes through the real command table to the fake host, which changes its map and
 * logs part of what it was asked to do. The tests then read the answer, the log and the window
 * state. Events don't arise by themselves: a test fires them at the main window, and the handlers
 * registered by the shield command react. The host and the managed states live as long as one
 * test, so several calls in it build on each other.
 */
#include "shell/window_privacy.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "shell/command_routes.h"
#include "shell/window_host.h"

namespace velkora {
namespace {

// Windows kept in memory; every operation is recorded in `calls`.
class FakeWindows : public WindowHost {
 public:
  // Just the state the tests look at. The fake has one size per window and answers both the outer
  // and the inner size with it, so these tests can't tell which of the two a caller asked for.
  struct Window {
    PhysicalPosition position;
    PhysicalSize size;
    std::vector<WindowEventHandler> handlers;
    bool ignores_cursor = false;
  };

  // The transparent comparison lets lookups take a string_view directly; inserting and erasing
  // still build a string.
  std::map<std::string, Window, std::less<>> windows;
  std::vector<WindowSpec> created;
  std::vector<std::string> calls;
  std::string fail_create;      // a framework error text for create_window
  std::string fail_protection;  // a framework error text for set_content_protection
  bool fail_ignore_and_focus = false;

  bool has_window(std::string_view label) override { return windows.contains(label); }
  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows)
      out.push_back(label);
    return out;
  }
  void create_window(const WindowSpec& spec) override {
    // Throws before anything is stored, so a failed creation leaves neither a window nor an entry
    // in the created list. Creation is not written to the call log either.
    if (!fail_create.empty())
      throw WindowError(fail_create);
    created.push_back(spec);
    windows[spec.label] = {spec.physical_position.value_or(PhysicalPosition{}),
                           spec.physical_size.value_or(PhysicalSize{}),
                           {},
                           false};
  }
  // Removes the window at once and sends no Destroyed event; a test that needs one fires it
  // itself.
  void close(std::string_view label) override {
    calls.push_back("close " + std::string(label));
    windows.erase(std::string(label));
  }
  PhysicalPosition outer_position(std::string_view label) override { return get(label).position; }
  PhysicalSize outer_size(std::string_view label) override { return get(label).size; }
  PhysicalSize inner_size(std::string_view label) override { return get(label).size; }
  double scale_factor(std::string_view) override { return 1; }
  void set_position(std::string_view label, PhysicalPosition p) override {
    calls.push_back("position " + std::string(label));
    get(label).position = p;
  }
  void set_size(std::string_view label, PhysicalSize s) override {
    calls.push_back("size " + std::string(label));
    get(label).size = s;
  }
  void set_focus(std::string_view label) override {
    // The failure comes before the log entry, so the log lists only calls that succeeded.
    if (fail_ignore_and_focus)
      throw WindowError("focus failed");
    calls.push_back("focus " + std::string(label));
  }
  void set_ignore_cursor_events(std::string_view label, bool ignore) override {
    if (fail_ignore_and_focus)
      throw WindowError("ignore failed");
    get(label).ignores_cursor = ignore;
  }
  void set_content_protection(std::string_view label, bool enabled) override {
    get(label);
    // Only switching protection on can be made to fail. The lookup before it makes an unknown
    // window throw first, whichever way the switch goes.
    if (enabled && !fail_protection.empty())
      throw WindowError(fail_protection);
    calls.push_back(std::string(enabled ? "protect " : "unprotect ") + std::string(label));
  }
  void on_window_event(std::string_view label, WindowEventHandler handler) override {
    get(label).handlers.push_back(std::move(handler));
  }

  // Delivers an event to the window's handlers, as the main loop would.
  void fire(std::string_view label, const WindowEvent& event) {
    // The loop runs over a copy, because a handler may register another handler or close a window,
    // and changing the stored list would invalidate the loop.
    const auto handlers = get(label).handlers;
    for (const auto& h : handlers)
      h(event);
  }
  Window& get(std::string_view label) {
    const auto it = windows.find(label);
    // A missing window is an exception and not a null result, so a call on a closed shield shows
    // up as an error. The reference returned otherwise holds until that window is closed.
    if (it == windows.end())
      throw WindowError("window not found: " + std::string(label));
    return it->second;
  }
};

class WindowsApp : public AppHandle {
 public:
  // The host is borrowed and may be null, which stands for an application that has no windows at
  // all.
  explicit WindowsApp(WindowHost* host) : host_(host) {}
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
  void emit(std::string_view, const json&) override {}
  WindowHost* windows() override { return host_; }

 private:
  WindowHost* host_;
};

class WindowPrivacy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The position and size given here are the ones the first test expects to find on the shield.
    host.windows[std::string(kMainWindow)] = {{120, 80}, {2050, 1290}, {}, false};
  }

  // The answer of a command: its JSON text, or "error: " and its failure text.
  std::string call(const std::string& name, bool enabled, WindowHost* windows) {
    // The application object is local, which works because this function waits for the answer
    // before it returns.
    WindowsApp app(windows);
    // std::promise can't be copied; holding it through a shared pointer keeps the callback
    // copyable.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    const bool routed = dispatch_command(command_table(), CommandContext{app, states}, name,
                                         json{{"enabled", enabled}},
                                         [promise](Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(routed);
    const Answer a = answer.get();
    return a.kind == Answer::Kind::Failure ? "error: " + a.text : a.text;
  }
  std::string shield(bool enabled) { return call("set_blackout_shield", enabled, &host); }

  FakeWindows host;
  ManagedStates states;
};

TEST_F(WindowPrivacy, TheShieldOpensOnTheMainWindowFrameAndLetsThePointerThrough) {
  EXPECT_EQ(shield(true), "null");
  ASSERT_EQ(host.created.size(), 1u);
  const WindowSpec& spec = host.created[0];
  EXPECT_EQ(spec.label, "blackout-shield");
  EXPECT_EQ(spec.page, "blackout.html");
  EXPECT_EQ(spec.title, "");
  EXPECT_FALSE(spec.decorations);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.focused);
  EXPECT_TRUE(spec.visible);
  EXPECT_FALSE(spec.maximized);
  // Position and size are the main window's physical values, passed on without any scaling.
  EXPECT_EQ(spec.physical_position, (PhysicalPosition{120, 80}));
  EXPECT_EQ(spec.physical_size, (PhysicalSize{2050, 1290}));
  EXPECT_TRUE(host.get(kBlackoutShield).ignores_cursor);
  // The main window is focused after the shield exists, so it stays in front.
  EXPECT_EQ(host.calls, std::vector<std::string>{"focus main"});
  EXPECT_EQ(host.get(kMainWindow).handlers.size(), 1u);
}

TEST_F(WindowPrivacy, OnTwiceAndOffTwiceChangeNothingTheSecondTime) {
  EXPECT_EQ(shield(true), "null");
  // Clearing the log leaves only what the following calls do, so an empty log means that the
  // second call touched nothing.
  host.calls.clear();
  EXPECT_EQ(shield(true), "null");
  EXPECT_EQ(host.created.size(), 1u);
  EXPECT_EQ(host.get(kMainWindow).handlers.size(), 1u);
  EXPECT_TRUE(host.calls.empty());

  EXPECT_EQ(shield(false), "null");
  EXPECT_EQ(host.calls, std::vector<std::string>{"close blackout-shield"});
  EXPECT_EQ(shield(false), "null");
  // Still a single entry: switching off a shield that isn't there closes nothing and is no error.
  EXPECT_EQ(host.calls, std::vector<std::string>{"close blackout-shield"});

  // A new shield adds a follower; both move the one shield.
  EXPECT_EQ(shield(true), "null");
  // Closing the shield doesn't take its handler off the main window, so every new shield leaves
  // one more. Both of them set the same position here, and the result is the same as with one.
  EXPECT_EQ(host.get(kMainWindow).handlers.size(), 2u);
  host.calls.clear();
  host.fire(kMainWindow, {WindowEvent::Kind::Moved, {7, 9}, {}, false});
  EXPECT_EQ(host.get(kBlackoutShield).position, (PhysicalPosition{7, 9}));
}

TEST_F(WindowPrivacy, TheShieldFollowsMovesAndResizesOfTheMainWindow) {
  ASSERT_EQ(shield(true), "null");
  host.calls.clear();
  host.fire(kMainWindow, {WindowEvent::Kind::Moved, {300, 210}, {}, false});
  host.fire(kMainWindow, {WindowEvent::Kind::Resized, {}, {2402, 1626}, false});
  EXPECT_EQ(host.get(kBlackoutShield).position, (PhysicalPosition{300, 210}));
  EXPECT_EQ(host.get(kBlackoutShield).size, (PhysicalSize{2402, 1626}));
  // Other events leave it alone.
  host.fire(kMainWindow, {WindowEvent::Kind::Focused, {}, {}, true});
  host.fire(kMainWindow, {WindowEvent::Kind::CloseRequested, {}, {}, false});
  // Four events lead to two calls, one for the move and one for the resize, in the order in which
  // they came.
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"position blackout-shield", "size blackout-shield"}));

  // After the shield has closed, the follower does nothing.
  ASSERT_EQ(shield(false), "null");
  host.calls.clear();
  // The handlers are still registered, so they have to notice that the shield is gone; a call on
  // it would throw.
  host.fire(kMainWindow, {WindowEvent::Kind::Moved, {1, 1}, {}, false});
  host.fire(kMainWindow, {WindowEvent::Kind::Resized, {}, {10, 10}, false});
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(WindowPrivacy, TheShieldClosesWithTheMainWindow) {
  ASSERT_EQ(shield(true), "null");
  host.calls.clear();
  // The main window stays in the map, since the fake only delivers the event. That the shield goes
  // away is therefore the handler's doing.
  host.fire(kMainWindow, {WindowEvent::Kind::Destroyed, {}, {}, false});
  EXPECT_EQ(host.calls, std::vector<std::string>{"close blackout-shield"});
  EXPECT_FALSE(host.has_window(kBlackoutShield));
}

TEST_F(WindowPrivacy, FailuresOfTheShield) {
  // Without a main window (or without windows at all) the shield cannot be made.
  host.windows.erase(std::string(kMainWindow));
  // Switching on needs the main window for its frame. Switching off has nothing to close and
  // succeeds even without a window host.
  EXPECT_EQ(shield(true), "error: no main window");
  EXPECT_EQ(call("set_blackout_shield", true, nullptr), "error: no main window");
  EXPECT_EQ(shield(false), "null");
  EXPECT_EQ(call("set_blackout_shield", false, nullptr), "null");
  EXPECT_TRUE(host.created.empty());

  // The framework's own text passes through when the window cannot be created.
  host.windows[std::string(kMainWindow)] = {};
  // The main window is back, so the call gets as far as creating the shield before it fails.
  host.fail_create = "a window with the label blackout-shield already exists";
  EXPECT_EQ(shield(true), "error: a window with the label blackout-shield already exists");

  // Failures to let the pointer through and to focus the main window are ignored.
  host.fail_create.clear();
  host.fail_ignore_and_focus = true;
  // This also shows that the failed attempt above left nothing behind that would block a new one.
  EXPECT_EQ(shield(true), "null");
  EXPECT_TRUE(host.has_window(kBlackoutShield));
}

TEST_F(WindowPrivacy, ContentProtection) {
  EXPECT_EQ(call("set_content_protection", false, &host), "null");
  // Switching protection off is passed on to the window even if it was never on.
  EXPECT_EQ(host.calls, std::vector<std::string>{"unprotect main"});
  host.fail_protection = "screen-capture exclusion is not supported on this platform";
  EXPECT_EQ(call("set_content_protection", true, &host),
            "error: screen-capture exclusion is not supported on this platform");
  host.windows.clear();
  // The protection failure is still set, but the missing window is reported first and in the
  // command's own words, not with the host's text for an unknown label.
  EXPECT_EQ(call("set_content_protection", true, &host), "error: no main window");
  EXPECT_EQ(call("set_content_protection", false, nullptr), "error: no main window");
}

}  // namespace
}  // namespace velkora
