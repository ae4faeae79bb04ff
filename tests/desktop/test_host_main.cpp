// velkora_test_host: the application exactly as `velkora` starts it, plus commands that only
// the real-window tests call. None of them is in the production routing table.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "app.h"
#include "shell/task_pool.h"
#include "shell/window_host.h"

namespace {

using namespace velkora;

// Builds a table of extra commands and starts the application with it, so that tests can drive
// real windows from a page. Some commands return fixed or computed data to check how answers
// travel, some count calls or emit events, and the rest create, move, inspect and close windows
// through the window host. State that outlives a call is this counter, which test_touch raises and
// test_touches only reads, and the byte patterns cached by test_bytes.
std::atomic<int> g_touches{0};

// The window commands get the host through here, so a missing one becomes a command error instead
// of a null dereference.
WindowHost& windows_of(CommandContext& ctx) {
  WindowHost* host = ctx.app.windows();
  if (host == nullptr)
    throw CommandError("no windows");
  return *host;
}

CommandTable test_commands() {
  CommandTable t;
  // A record whose key order is not alphabetical and whose numbers do not survive a double.
  t.add("test_record", CommandKind::Sync, [](const Args&, CommandContext&) {
    return Answer{Answer::Kind::Json,
                  R"({"zeta":1,"alpha":[true,null],"big":18446744073709551615,)"
                  R"("neg":-9223372036854775808,"pi":3.141592653589793,"text":"é\u2028"})",
                  {}};
  });
  t.add("test_echo", CommandKind::Async,
        [](const Args& args, CommandContext&) { return Answer::of(args.get<json>("value")); });
  // A byte pattern of `size` bytes: byte i is (i * 31 + i / 251) mod 256.
  t.add("test_bytes", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto size = args.get<uint32_t>("size");
    // Kept between calls, so that repeated calls measure the road rather than the pattern.
    static std::mutex mutex;
    static std::map<uint32_t, Bytes> made;
    // Held until the answer has been built, so no other call can see an entry that is inserted but
    // not yet filled.
    std::lock_guard lock(mutex);
    auto [it, fresh] = made.try_emplace(size);
    if (fresh) {
      it->second.resize(size);
      // Byte 300 is 9300 + 1 = 9301, which is 85 mod 256.
      for (uint32_t i = 0; i < size; ++i)
        it->second[i] = static_cast<uint8_t>(i * 31u + i / 251u);
    }
    return Answer::raw(it->second);
  });
  t.add("test_fail", CommandKind::Async, [](const Args& args, CommandContext&) -> Answer {
    throw CommandError(args.get<std::string>("text"));
  });
  // Emits `count` events named `name` with payload {"index": i} from a worker thread, then
  // answers.
  t.add("test_emit", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto name = args.get<std::string>("name");
    const auto count = args.get<uint32_t>("count");
    AppHandle& app = ctx.app;
    // The join makes the answer come after the last emit call, and it also keeps the captured
    // reference to app valid for the thread's whole life.
    std::thread([&app, name, count] {
      for (uint32_t i = 0; i < count; ++i)
        app.emit(name, json{{"index", i}});
    }).join();
    return Answer::null();
  });
  t.add("test_touch", CommandKind::Sync,
        [](const Args&, CommandContext&) { return Answer::of(json(++g_touches)); });
  t.add("test_touches", CommandKind::Sync,
        [](const Args&, CommandContext&) { return Answer::of(json(g_touches.load())); });
  t.add("test_open_window", CommandKind::Window, [](const Args& args, CommandContext& ctx) {
    WindowSpec spec;
    spec.label = args.get<std::string>("label");
    spec.page = args.get<std::string>("page");
    spec.width = 320;
    spec.height = 200;
    // The new window does not ask for the focus, which would otherwise disturb the window under
    // test.
    spec.focused = false;
    WindowHost& host = windows_of(ctx);
    host.create_window(spec);
    // Report what happens to it, so the test can watch moves and resizes.
    AppHandle& app = ctx.app;
    // The callback runs after this command has returned, so the label is copied into it; the
    // arguments and spec are gone by then.
    host.on_window_event(spec.label, [&app, label = spec.label](const WindowEvent& e) {
      // The event kind's numeric value is the index, so these names must stay in the order of the
      // enum and cover all its values.
      static constexpr const char* kKinds[] = {"moved", "resized", "focused", "close-requested",
                                               "destroyed"};
      app.emit("test-window-event", json{{"label", label},
                                         {"kind", kKinds[static_cast<int>(e.kind)]},
                                         {"x", e.position.x},
                                         {"y", e.position.y},
                                         {"width", e.size.width},
                                         {"height", e.size.height}});
    });
    return Answer::null();
  });
  t.add("test_window", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto label = args.get<std::string>("label");
    WindowHost& host = windows_of(ctx);
    const auto pos = host.outer_position(label);
    const auto outer = host.outer_size(label);
    const auto inner = host.inner_size(label);
    // The ordered type keeps the fields in the order they are set here.
    ordered_json out;
    out["x"] = pos.x;
    out["y"] = pos.y;
    out["outerWidth"] = outer.width;
    out["outerHeight"] = outer.height;
    out["innerWidth"] = inner.width;
    out["innerHeight"] = inner.height;
    out["scale"] = host.scale_factor(label);
    out["labels"] = host.labels();
    return Answer::of(out);
  });
  t.add("test_move_window", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto label = args.get<std::string>("label");
    WindowHost& host = windows_of(ctx);
    host.set_position(label, {args.get<int32_t>("x"), args.get<int32_t>("y")});
    host.set_size(label, {args.get<uint32_t>("width"), args.get<uint32_t>("height")});
    return Answer::null();
  });
  t.add("test_close_window", CommandKind::Window, [](const Args& args, CommandContext& ctx) {
    windows_of(ctx).close(args.get<std::string>("label"));
    return Answer::null();
  });
  t.add("test_content_protection", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    windows_of(ctx).set_content_protection(args.get<std::string>("label"),
                                           args.get<bool>("enabled"));
    return Answer::null();
  });
  return t;
}

}  // namespace

int main() {
  // Static storage keeps the table alive until the process exits, as the application is given only
  // a pointer to it.
  static const CommandTable table = test_commands();
  velkora::run_with_commands(&table);
}
