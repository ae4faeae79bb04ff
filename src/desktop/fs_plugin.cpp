// The file plugin: file access within the file scope (the Downloads folder and what the user
// picked in a dialog or dropped onto a window).

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/fd_io.h"
#include "common/utf8.h"
#include "desktop/desktop_app.h"
#include "desktop/file_scope.h"
#include "desktop/plugin_support.h"
#include "desktop/plugins.h"

namespace velkora::desktop {
namespace {

namespace fs = std::filesystem;

// The call's `path`, refused unless the scope allows it.
fs::path scoped_path(PluginCall& call) {
  // The operations below call this before they start background work, so a refused path never gets
  // that far. The path comes back exactly as it was checked, without being made absolute or
  // normalized.
  const auto path = args_of(call).get<std::string>("path");
  if (!call.desktop.file_scope().allows(path))
    throw CommandError(forbidden_path_text(path));
  return path;
}

std::string read_whole(const fs::path& path) {
  std::string data;
  // read_file reports failure as an errno value, with 0 for success; here it becomes the exception
  // that the handlers let through.
  if (const int err = read_file(path, data); err != 0)
    throw CommandError("cannot read " + path.string() + ": " + std::strerror(err));
  return data;
}

// Does nothing when the code is clear, so callers can run it unconditionally after a filesystem
// call.
void check(const std::error_code& ec, const char* what, const fs::path& path) {
  if (ec)
    throw CommandError(std::string(what) + " " + path.string() + ": " + ec.message());
}

}  // namespace

// The handlers share one shape: arguments are read and the path is checked during the call, then
// the disk work runs in the background on copies, since the task must not rely on `call` still
// existing.
Plugin fs_plugin() {
  Plugin p{"fs", {}};
  p.ops.emplace_back("exists", [](PluginCall& call, Reply reply) {
    fs::path path = scoped_path(call);
    reply_in_background(std::move(reply), [path] {
      std::error_code ec;
      // An error counts as absent: a file inside a folder that may not be searched is answered
      // with false, not with a failure.
      const bool found = fs::exists(path, ec);
      return Answer::of(json(found && !ec));
    });
  });
  p.ops.emplace_back("read_text_file", [](PluginCall& call, Reply reply) {
    fs::path path = scoped_path(call);
    reply_in_background(std::move(reply), [path] {
      std::string text = read_whole(path);
      // The text travels as a JSON string, which has to be UTF-8. Other content can be fetched
      // with read_file, which answers with raw bytes.
      if (!utf8_valid(text))
        throw CommandError("cannot read " + path.string() + " as text: it is not UTF-8");
      return Answer::of(json(std::move(text)));
    });
  });
  p.ops.emplace_back("read_file", [](PluginCall& call, Reply reply) {
    fs::path path = scoped_path(call);
    reply_in_background(std::move(reply), [path] {
      const std::string data = read_whole(path);
      return Answer::raw(Bytes(data.begin(), data.end()));
    });
  });
  p.ops.emplace_back("write_text_file", [](PluginCall& call, Reply reply) {
    fs::path path = scoped_path(call);
    auto contents = args_of(call).get<std::string>("contents");
    reply_in_background(std::move(reply), [path, contents = std::move(contents)] {
      // Opening already empties an existing file, so a write that fails later does not leave the
      // old contents. Missing parent folders are not created.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      if (out)
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
      // Flushing brings out errors such as a full disk while they can still be reported; the
      // stream's destructor would swallow them. A failed open skips both steps and ends in the
      // same check.
      if (out)
        out.flush();
      if (!out)
        throw CommandError("cannot write " + path.string() + ": " + std::strerror(errno));
      return Answer::null();
    });
  });
  p.ops.emplace_back("mkdir", [](PluginCall& call, Reply reply) {
    fs::path path = scoped_path(call);
    const bool recursive = args_of(call).get<std::optional<bool>>("recursive").value_or(false);
    reply_in_background(std::move(reply), [path, recursive] {
      std::error_code ec;
      if (recursive) {
        fs::create_directories(path, ec);
      } else if (!fs::create_directory(path, ec) && !ec) {
        // create_directory returns false with a clear code when the folder already exists. That is
        // made an error here, whereas the recursive form accepts an existing folder.
        ec = std::make_error_code(std::errc::file_exists);
      }
      check(ec, "cannot create the folder", path);
      return Answer::null();
    });
  });
  p.ops.emplace_back("remove", [](PluginCall& call, Reply reply) {
    fs::path path = scoped_path(call);
    const bool recursive = args_of(call).get<std::optional<bool>>("recursive").value_or(false);
    // The task keeps a reference to the scope, not a copy, so the scope must outlive it and is
    // read from the background.
    const FileScope& scope = call.desktop.file_scope();
    reply_in_background(std::move(reply), [path, recursive, &scope] {
      std::error_code ec;
      if (recursive) {
        // A folder's tree goes only when the scope allows all of it: what may not be read
        // may not be removed either. Nothing is removed before the whole tree is checked.
        fs::path refused;
        // Walking the tree can itself fail, for example on an unreadable folder; that is reported
        // as a failed removal.
        try {
          if (!scope.allows_tree(path, &refused))
            throw CommandError(forbidden_path_text(refused.string()));
        } catch (const fs::filesystem_error& e) {
          check(e.code(), "cannot remove", path);
        }
        // remove_all returns how many entries it deleted, 3 for a folder with two files. Zero
        // without an error means nothing was there, which is reported as a missing file.
        if (fs::remove_all(path, ec) == 0 && !ec)
          ec = std::make_error_code(std::errc::no_such_file_or_directory);
      } else if (!fs::remove(path, ec) && !ec) {
        // Without `recursive`, a folder that still has entries fails with the system's own error;
        // only a missing path needs this code set by hand.
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
      }
      check(ec, "cannot remove", path);
      return Answer::null();
    });
  });
  return p;
}

}  // namespace velkora::desktop
