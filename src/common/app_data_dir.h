#pragma once

#include <filesystem>

namespace velkora {

// The per-user application data folder: $XDG_DATA_HOME/<identifier>, by default
// ~/.local/share/<identifier>. Not created here.
std::filesystem::path default_app_data_dir();

}  // namespace velkora
