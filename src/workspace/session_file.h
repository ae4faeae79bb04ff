#pragma once

// The page's workspace document, kept as `session.json` in the application data folder. The
// core never looks inside it: the page's text is stored and given back byte for byte.

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace velkora::workspace {

// The stored text, or nullopt when there is no file (or its status cannot be read). An empty
// file gives the empty text. Throws CommandError "Couldn't read session.json: {e}" or
// "session.json wasn't valid UTF-8: {e}".
std::optional<std::string> session_read_all(const AppHandle& app);

// Replaces the stored text through `session.json.tmp`, flushed to the disk before the rename
// and the folder after it, so that a crash leaves the old or the new file whole. Writes are
// serialised: two writers never share the temporary file. Throws CommandError "Couldn't create
// app data dir: {e}", "Couldn't write session.json.tmp: {e}" or "Couldn't rename
// session.json.tmp: {e}"; the previous `session.json` is then untouched.
void session_write_all(const AppHandle& app, std::string_view contents);

}  // namespace velkora::workspace
