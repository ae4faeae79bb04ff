/*
 * Sends named commands through a command table and checks the answers, the routing and the threads
 * they run on. A helper turns the callback of each dispatch into a future, so a test can wait for
 * an answer or see that it is still pending. The ordering tests hold one command back with a
 * promise and watch which others get through. The last test runs whole commands through the
 * harness and checks exit codes and JSON.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/run_harness.h"

namespace velkora {
namespace {

// Stands in for the application: these commands use no files, and events are dropped.
class NullApp : public AppHandle {
 public:
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
  void emit(std::string_view, const json&) override {}
};

// A small table that exercises every argument type the commands use.
CommandTable test_table(std::promise<void>* release_first = nullptr) {
  // When `release_first` is given, it must outlive the commands started from this table, because
  // `slow` keeps the bare pointer.
  CommandTable t;
  t.add("take_u32", CommandKind::Sync,
        [](const Args& a, CommandContext&) { return Answer::of(json(a.get<uint32_t>("value"))); });
  t.add("take_u64", CommandKind::Sync,
        [](const Args& a, CommandContext&) { return Answer::of(json(a.get<uint64_t>("value"))); });
  t.add("take_f64", CommandKind::Sync,
        [](const Args& a, CommandContext&) { return Answer::of(json(a.get<double>("value"))); });
  t.add("take_text_opt", CommandKind::Sync, [](const Args& a, CommandContext&) {
    const auto first = a.get<std::string>("first");
    // Read after `first`, so a call in which both are bad reports `first`. A missing key and a
    // null both give an empty optional.
    const auto second = a.get<std::optional<uint32_t>>("second");
    return Answer::of(json{{"first", first}, {"second", second ? json(*second) : json()}});
  });
  // The text of a thrown CommandError becomes the text of the Failure answer, unchanged.
  t.add("fails", CommandKind::Async,
        [](const Args&, CommandContext&) -> Answer { throw CommandError("it broke: badly"); });
  // Without a promise it answers at once. With one it can be dispatched only once, since a promise
  // gives out its future a single time.
  t.add("slow", CommandKind::Async, [release_first](const Args&, CommandContext&) {
    if (release_first != nullptr)
      release_first->get_future().wait();
    return Answer::of(json("slow"));
  });
  t.add("fast", CommandKind::Async,
        [](const Args&, CommandContext&) { return Answer::of(json("fast")); });
  return t;
}

// For a name that is not in the table only `routed` is checked, as no answer is produced.
struct Dispatched {
  bool routed;
  std::future<Answer> answer;
};

Dispatched dispatch(const CommandTable& table, const std::string& name, Payload payload) {
  // Static, so that both outlive the call: a command may still be running on another thread when
  // this function returns.
  static NullApp app;
  static ManagedStates states;
  // A promise cannot be copied, so the callback holds a shared pointer, which also keeps the
  // promise alive until a late answer arrives.
  auto promise = std::make_shared<std::promise<Answer>>();
  Dispatched d{false, promise->get_future()};
  d.routed = dispatch_command(table, CommandContext{app, states}, name, std::move(payload),
                              [promise](Answer a) { promise->set_value(std::move(a)); });
  return d;
}

// Runs commands with good and bad payloads and compares the kind of answer and its full text,
// including the wording of the argument errors.
TEST(Dispatcher, ArgumentRules) {
  const CommandTable table = test_table();
  struct Case {
    const char* command;
    Payload payload;
    Answer::Kind kind;
    std::string text;
  };
  // Extra keys are ignored. 4294967296 is 2^32, one more than a u32 holds, and -1 is below the
  // range of a u64. The integer 2 read as a double comes back as 2.0. A raw bytes payload has no
  // keys, so a named argument cannot be read from it.
  const Case cases[] = {
      {"take_u32", json::parse(R"({"value":7,"app":1,"unknown":true})"), Answer::Kind::Json, "7"},
      {"take_u32", json::parse("{}"), Answer::Kind::Failure,
       "invalid args `value` for command `take_u32`: command take_u32 missing required key value"},
      {"take_u32", json::parse(R"({"value":null})"), Answer::Kind::Failure,
       "invalid args `value` for command `take_u32`: invalid type: null, expected u32"},
      {"take_u32", json::parse(R"({"value":"7"})"), Answer::Kind::Failure,
       "invalid args `value` for command `take_u32`: invalid type: string \"7\", expected u32"},
      {"take_u32", json::parse(R"({"value":4294967296})"), Answer::Kind::Failure,
       "invalid args `value` for command `take_u32`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"take_u64", json::parse(R"({"value":-1})"), Answer::Kind::Failure,
       "invalid args `value` for command `take_u64`: invalid value: integer `-1`, expected u64"},
      {"take_f64", json::parse(R"({"value":2})"), Answer::Kind::Json, "2.0"},
      {"take_u32", Bytes{1, 2, 3}, Answer::Kind::Failure,
       "invalid args `value` for command `take_u32`: command take_u32 expected a value for key "
       "value but the IPC call used a bytes payload"},
      {"take_text_opt", json::parse(R"({"first":"a"})"), Answer::Kind::Json,
       R"({"first":"a","second":null})"},
      {"take_text_opt", json::parse(R"({"first":"a","second":null})"), Answer::Kind::Json,
       R"({"first":"a","second":null})"},
      // The first argument that fails decides the text.
      {"take_text_opt", json::parse(R"({"second":"x"})"), Answer::Kind::Failure,
       "invalid args `first` for command `take_text_opt`: command take_text_opt missing "
       "required key first"},
      {"fails", json::object(), Answer::Kind::Failure, "it broke: badly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto d = dispatch(table, c.command, c.payload);
    // Stops here for an unrouted command, which has no answer to get.
    ASSERT_TRUE(d.routed);
    const Answer a = d.answer.get();
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.text, c.text);
  }
}

// Names must match exactly, letter case included. Dispatching only returns false; the error text
// comes from a separate function.
TEST(Dispatcher, UnknownAndCaseVariantNamesAreNotRouted) {
  const CommandTable table = test_table();
  EXPECT_FALSE(dispatch(table, "nope", json::object()).routed);
  EXPECT_FALSE(dispatch(table, "Take_u32", json::object()).routed);
  EXPECT_EQ(command_not_found_text("Take_u32"), "Command Take_u32 not found");
}

TEST(Dispatcher, AsyncCommandsMayAnswerOutOfOrder) {
  // Declared before the table, which keeps a pointer to it.
  std::promise<void> release;
  const CommandTable table = test_table(&release);
  auto slow = dispatch(table, "slow", json::object());
  auto fast = dispatch(table, "fast", json::object());
  // `slow` was sent first and is still blocked, so `fast` can only be ready if async commands do
  // not wait for one another.
  ASSERT_EQ(fast.answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fast.answer.get().text, "\"fast\"");
  // A wait of zero only looks: timeout means that the command has not answered yet.
  EXPECT_EQ(slow.answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  // Getting the answer also keeps `release` alive until the task is done with it.
  EXPECT_EQ(slow.answer.get().text, "\"slow\"");
}

// Synchronous commands answer one at a time in arrival order, on one thread that is not the
// caller's, while window commands still answer on the caller's thread at once.
TEST(Dispatcher, SynchronousCommandsQueueOnOneWorkerWhileWindowCommandsAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  // Called from the worker and from the test's own thread, hence the mutex.
  const auto record = [&](std::string name) {
    std::lock_guard lock(mutex);
    ran.emplace_back(std::move(name), std::this_thread::get_id());
  };
  CommandTable table;
  // Waits before it records, so it holds up the worker and enters the list only after the release.
  table.add("walk", CommandKind::Sync, [&](const Args&, CommandContext&) {
    released.wait();
    record("walk");
    return Answer::null();
  });
  for (const char* name : {"first", "second", "third"}) {
    // `name` is captured by value because the loop variable changes; the rest is by reference and
    // outlives the commands.
    table.add(name, CommandKind::Sync, [&, name](const Args&, CommandContext&) {
      record(name);
      return Answer::of(json(name));
    });
  }
  table.add("window", CommandKind::Window, [&](const Args&, CommandContext&) {
    record("window");
    return Answer::of(json("window"));
  });

  auto walk = dispatch(table, "walk", json::object());
  auto first = dispatch(table, "first", json::object());
  auto second = dispatch(table, "second", json::object());
  auto third = dispatch(table, "third", json::object());
  auto window = dispatch(table, "window", json::object());
  // With no time to wait, this passes only if the command had answered by the time dispatch
  // returned.
  ASSERT_EQ(window.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(window.answer.get().text, "\"window\"");
  // Still queued behind `walk`, which has not been released.
  EXPECT_EQ(first.answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  release.set_value();
  // `third` is last in the queue, so once it has answered the others have recorded themselves too.
  EXPECT_EQ(third.answer.get().text, "\"third\"");
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), 5u);
  // Sent last but recorded first, and on the thread of the test.
  EXPECT_EQ(ran[0], std::pair(std::string("window"), std::this_thread::get_id()));
  const std::vector<std::string> order = {ran[1].first, ran[2].first, ran[3].first, ran[4].first};
  EXPECT_EQ(order, (std::vector<std::string>{"walk", "first", "second", "third"}));
  // The four queued commands ran on one and the same thread, and not on the caller's.
  for (size_t i = 1; i < ran.size(); ++i) {
    EXPECT_NE(ran[i].second, std::this_thread::get_id());
    EXPECT_EQ(ran[i].second, ran[1].second);
  }
}

// The bytes are written as a JSON array of numbers, so 255 stays 255 and is not read as a signed
// value.
TEST(Dispatcher, ByteArrayAnswer) {
  EXPECT_EQ(Answer::byte_array({0, 127, 255}).text, "[0,127,255]");
  EXPECT_EQ(Answer::byte_array({}).text, "[]");
}

// Exit code 0 goes with an `ok` object and 1 with an `error` object; a command without a result
// gives null under `ok`.
TEST(Harness, OpenDevtoolsAndUnknownCommand) {
  const auto ok = testing::invoke_harness("open_devtools", "{}");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.answer(), json::parse(R"({"ok":null})"));

  const auto nope = testing::invoke_harness("nope", "{}");
  EXPECT_EQ(nope.exit_code, 1);
  EXPECT_EQ(nope.answer(), json::parse(R"({"error":"Command nope not found"})"));
}

}  // namespace
}  // namespace velkora
