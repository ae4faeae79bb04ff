#pragma once

#include <filesystem>

namespace velkora {

// The failure text when the application data directory is unknown.
inline constexpr const char* kNoAppDataDirText = "failed to resolve app data dir";

// The per-user application data folder: $XDG_DATA_HOME/<identifier>, by default
// ~/.local/share/<identifier>. Not created here.
std::filesystem::path default_app_data_dir();

}  // namespace velkora
