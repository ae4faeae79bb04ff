#include "shell/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/app_data_dir.h"
#include "common/fd_io.h"
#include "common/process.h"
#include "common/random.h"
#include "common/text_codec.h"
#include "common/utf8.h"
#include "shell/command_routes.h"
#include "shell/ticker.h"

namespace velkora {
namespace {

constexpr auto kTickPeriod = std::chrono::seconds(1);

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Appends one line to the trace file. The line goes out with one write() on an O_APPEND
// descriptor, so lines of concurrent writers (and of other processes) never mix, and nothing
// waits in a buffer. Returns 0, or the errno of a failed write.
int write_line(const UniqueFd& file, std::string line) {
  line += '\n';
  return write_all(file.get(), line);
}

struct TraceFileState {
  UniqueFd file;
  std::filesystem::path path;
  std::string session_id;
  uint64_t start_ms = 0;
  std::optional<Ticker> ticker;  // stopped when the session is dropped

  int64_t rel_ms(uint64_t at) const {
    return static_cast<int64_t>(at) - static_cast<int64_t>(start_ms);
  }

  // A record of the core, without `props`.
  json core_record(std::string_view category, std::string_view name, uint64_t at) const {
    json record = json::object();
    record["category"] = std::string(category);
    record["name"] = std::string(name);
    record["rel_ms"] = rel_ms(at);
    record["session_id"] = session_id;
    record["source"] = std::string(kCoreTraceSource);
    record["ts"] = static_cast<double>(at);
    return record;
  }
};

// The one trace session of the process; created on first use and never destroyed.
struct TraceSlot {
  std::mutex mutex;
  std::optional<TraceFileState> session;
};

TraceSlot& TRACE() {
  static TraceSlot* slot = new TraceSlot();
  return *slot;
}

// The resource sampler run by each tick of a session; it has nothing to sample.
void sample_resources() {}

// mkdir -p with permission bits 0777 (before the umask); an existing folder is fine.
// Returns 0 or an errno.
int create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty())
    return 0;
  if (::mkdir(dir.c_str(), 0777) == 0)
    return 0;
  int err = errno;
  std::error_code ec;
  if (err != ENOENT)
    return std::filesystem::is_directory(dir, ec) ? 0 : err;
  const std::filesystem::path parent = dir.parent_path();
  if (parent == dir)
    return err;
  if (const int parent_err = create_dir_all(parent); parent_err != 0)
    return parent_err;
  if (::mkdir(dir.c_str(), 0777) == 0)
    return 0;
  err = errno;
  return std::filesystem::is_directory(dir, ec) ? 0 : err;
}

std::string new_session_id() {
  std::string bytes(8, '\0');
  if (const int err = fill_random(bytes.data(), bytes.size()); err != 0)
    throw CommandError("Couldn't draw trace session id: " + os_error_text(err));
  return hex_encode(bytes);
}

Answer trace_start(AppHandle& app) {
  std::filesystem::path data_dir;
  try {
    data_dir = app.app_data_dir();
  } catch (const std::exception& e) {
    throw CommandError(std::string("Couldn't resolve app data dir: ") + e.what());
  }
  const std::filesystem::path dir = data_dir / "traces";
  if (const int err = create_app_data_dir(data_dir); err != 0)
    throw CommandError("Couldn't create traces dir: " + os_error_text(err));
  if (const int err = create_dir_all(dir); err != 0) {
    throw CommandError("Couldn't create traces dir: " + os_error_text(err));
  }
  const std::filesystem::path path = dir / "trace.ndjson";
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file)
    throw CommandError("Couldn't open trace file: " + os_error_text(errno));
  TraceFileState session{std::move(file), path, "", 0, std::nullopt};
  session.session_id = new_session_id();
  session.start_ms = now_ms();
  const std::string path_text = utf8_lossy(path.native());

  json header = session.core_record("trace", "session_start", session.start_ms);
  header["props"] = json{{"path", path_text}, {"pid", static_cast<uint32_t>(::getpid())}};
  if (const int err = write_line(session.file, to_json_text(header)); err != 0) {
    throw CommandError("Couldn't write trace header: " + os_error_text(err));
  }

  TraceSlot& slot = TRACE();
  {
    std::lock_guard lock(slot.mutex);
    // A session still active ends here without a closing line: its file closes, its ticker stops.
    slot.session.reset();
    slot.session.emplace(std::move(session));
  }
  Ticker ticker = Ticker::start(kTickPeriod, sample_resources);
  {
    std::lock_guard lock(slot.mutex);
    if (slot.session)
      slot.session->ticker = std::move(ticker);
  }
  return Answer::of(json(path_text));
}

Answer trace_event(const std::string& payload) {
  TraceSlot& slot = TRACE();
  std::lock_guard lock(slot.mutex);
  if (!slot.session)
    return Answer::null();
  json document = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded())
    return Answer::null();
  if (document.is_object()) {
    const uint64_t at = now_ms();
    document["ts"] = static_cast<double>(at);
    document["rel_ms"] = slot.session->rel_ms(at);
    document["session_id"] = slot.session->session_id;
  }
  write_line(slot.session->file, to_json_text(document));
  return Answer::null();
}

Answer trace_stop() {
  TraceSlot& slot = TRACE();
  std::lock_guard lock(slot.mutex);
  std::optional<TraceFileState> session = std::move(slot.session);
  slot.session.reset();
  if (!session)
    return Answer::null();
  session->ticker.reset();
  write_line(session->file, to_json_text(session->core_record("trace", "session_end", now_ms())));
  return Answer::null();
}

Answer trace_get_path() {
  TraceSlot& slot = TRACE();
  std::lock_guard lock(slot.mutex);
  if (!slot.session)
    return Answer::null();
  return Answer::of(json(utf8_lossy(slot.session->path.native())));
}

}  // namespace

void core_trace(std::string_view category, std::string_view name, json props) noexcept {
  try {
    TraceSlot& slot = TRACE();
    std::lock_guard lock(slot.mutex);
    if (!slot.session)
      return;
    json record = slot.session->core_record(category, name, now_ms());
    record["props"] = std::move(props);
    write_line(slot.session->file, to_json_text(record));
  } catch (...) {
    // Tracing never fails its caller.
  }
}

void register_trace_commands(CommandTable& table) {
  table.add("trace_start", CommandKind::Sync,
            [](const Args&, CommandContext& ctx) { return trace_start(ctx.app); });
  table.add("trace_event", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const auto payload = args.get<std::string>("payload");
    return trace_event(payload);
  });
  table.add("trace_stop", CommandKind::Sync,
            [](const Args&, CommandContext&) { return trace_stop(); });
  table.add("trace_get_path", CommandKind::Sync,
            [](const Args&, CommandContext&) { return trace_get_path(); });
}

}  // namespace velkora
