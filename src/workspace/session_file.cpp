#include "workspace/session_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "common/app_data_dir.h"
#include "common/command_error.h"
#include "common/fd_io.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/process.h"
#include "common/utf8.h"
#include "shell/command_routes.h"
#include "workspace/file_io.h"

namespace velkora::workspace {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSessionFile = "session.json";
constexpr const char* kSessionTemp = "session.json.tmp";

fs::path data_dir_of(const AppHandle& app) {
  fs::path dir;
  try {
    dir = app.app_data_dir();
  } catch (const std::exception& e) {
    throw CommandError(std::string("Couldn't resolve app data dir: ") + e.what());
  }
  if (dir.empty())
    throw CommandError("Couldn't resolve app data dir: no per-user data folder is known");
  return dir;
}

void log_line(const std::string& line) {
  log_info("session_write_all", line);
}

}  // namespace

std::optional<std::string> session_read_all(const AppHandle& app) {
  const fs::path path = data_dir_of(app) / kSessionFile;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  std::string bytes;
  if (const int err = read_regular_file(path, kWholeFileReadLimit, bytes); err != 0)
    throw CommandError("Couldn't read session.json: " + file_read_error_text(err));
  if (auto why = utf8_error_text(bytes))
    throw CommandError("session.json wasn't valid UTF-8: " + *why);
  return bytes;
}

void session_write_all(const AppHandle& app, std::string_view contents) {
  static std::mutex writing;
  const fs::path dir = data_dir_of(app);
  log_line("dir=" + debug_quoted(dir.native()) + " bytes=" + int_text(contents.size()));

  std::lock_guard lock(writing);
  if (const int err = create_app_data_dir(dir); err != 0)
    throw CommandError("Couldn't create app data dir: " + os_error_text(err));
  const fs::path temp = dir / kSessionTemp;
  const fs::path path = dir / kSessionFile;
  if (const int err = write_file_synced(temp, contents, kAppDataFileMode); err != 0)
    throw CommandError("Couldn't write session.json.tmp: " + os_error_text(err));
  if (::rename(temp.c_str(), path.c_str()) != 0)
    throw CommandError("Couldn't rename session.json.tmp: " + os_error_text(errno));
  sync_parent_folder(path);
  log_line("wrote " + debug_quoted(path.native()));
}

}  // namespace velkora::workspace

namespace velkora {

void register_session_commands(CommandTable& table) {
  table.add("session_read_all", CommandKind::Sync, [](const Args&, CommandContext& ctx) {
    const auto text = workspace::session_read_all(ctx.app);
    return text ? Answer::of(json(*text)) : Answer::null();
  });
  table.add("session_write_all", CommandKind::Sync, [](const Args& args, CommandContext& ctx) {
    const auto contents = args.get<std::string>("contents");
    workspace::session_write_all(ctx.app, contents);
    return Answer::null();
  });
}

}  // namespace velkora
