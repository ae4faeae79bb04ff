#include "common/app_data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "build_settings.h"

namespace velkora {

std::filesystem::path default_app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / settings::kIdentifier;
  }
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr) {
    home = pw->pw_dir;
  } else {
    home = "/tmp";
  }
  return home / ".local" / "share" / settings::kIdentifier;
}

}  // namespace velkora
