#pragma once

#include <filesystem>

namespace velkora::desktop {

// The user's folders as the desktop names them (XDG user directories).
std::filesystem::path home_dir();
std::filesystem::path desktop_dir();
// The Downloads folder; ~/Downloads when the user has not named one.
std::filesystem::path download_dir();

}  // namespace velkora::desktop
