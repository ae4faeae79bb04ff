/*
 * Asks GLib for the user's folders and falls back to an English-named folder under the home
 * directory when no desktop or download folder is set.
 */
#include "desktop/user_dirs.h"

#include <glib.h>

namespace velkora::desktop {

std::filesystem::path home_dir() {
  return g_get_home_dir();
}

std::filesystem::path desktop_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  return dir != nullptr ? std::filesystem::path(dir) : home_dir() / "Desktop";
}

std::filesystem::path download_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return dir != nullptr ? std::filesystem::path(dir) : home_dir() / "Downloads";
}

}  // namespace velkora::desktop
