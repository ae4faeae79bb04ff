#pragma once

#include <filesystem>

namespace velkora {

// The failure text when the application data directory is unknown.
inline constexpr const char* kNoAppDataDirText = "failed to resolve app data dir";

// The per-user application data folder: $XDG_DATA_HOME/<identifier>, by default
// ~/.local/share/<identifier>. Not created here.
std::filesystem::path default_app_data_dir();

// The data folder holds the footage's dialogue, the workspace and the assistant's ledger: no
// other local user may read it. Its files are created owner-only (kAppDataFileMode).
inline constexpr unsigned kAppDataFileMode = 0600;

// Creates the data folder `dir` when missing, owner-only, with the folders leading to it as
// usual. 0 or an errno.
int create_app_data_dir(const std::filesystem::path& dir);

// At start: makes an existing data folder owner-only, and the files directly in it, which
// older builds created readable by everyone. Failures are logged; a missing folder is left
// to be created when first needed.
void make_app_data_dir_private(const std::filesystem::path& dir);

}  // namespace velkora
