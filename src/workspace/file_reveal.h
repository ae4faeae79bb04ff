#pragma once

// Showing a local file in the user's file manager. The file itself is never opened or run: the
// file manager is asked over the session bus to show it in its folder, and where no file manager
// answers to that, the folder that holds it is opened instead.

#include <string>

namespace velkora::workspace {

// Reveals `path` (relative paths against the working folder) and returns at once, without
// waiting for the file manager; a path that does not exist is no failure. Throws CommandError
// "Empty path" when `path` is blank, or "open -R failed: {e}" when neither the file manager nor
// the folder opener can be reached.
void reveal_in_finder(const std::string& path);

// The session-bus side, implemented on GIO.
namespace file_manager_bus {

// The file:// URI of an absolute path, each byte outside the URI path characters escaped.
std::string file_uri(const std::string& absolute_path);

// Sends org.freedesktop.FileManager1.ShowItems([uri], "") to the file manager of the session
// bus without waiting for its reply. False when the bus cannot be reached, or when no program
// owns that name and none can be started under it.
bool show_item(const std::string& uri);

}  // namespace file_manager_bus

}  // namespace velkora::workspace
