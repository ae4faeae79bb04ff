#pragma once

// The three media jobs done by Python scripts: AAF export, AAF import and audio sync. The core
// prepares the input, starts the interpreter, relays progress and hands back the script's
// standard output as text; what the scripts compute is their own business.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "build_settings.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace velkora {

// Names the folder that holds the scripts, instead of the build setting. Read once per process;
// empty or unset means the build setting.
inline constexpr const char* kScriptsDirVariable = "VELKORA_SCRIPTS_DIR";

// The scripts folder: $VELKORA_SCRIPTS_DIR when set (read once), else the build setting.
std::filesystem::path scripts_dir();

// Where a script run finds its script and its interpreter.
struct ScriptPlaces {
  std::filesystem::path scripts_dir;
  std::optional<std::filesystem::path> tools_dir;  // the sidecar folder; nullopt: bare names

  // scripts_dir() and tools_dir(): what the commands use.
  static ScriptPlaces current();
};

// Writes an AAF file from the page's edit: runs export_aaf.py with a private copy of `json_data`
// and `output_path`. Answers the script's standard output; throws CommandError otherwise.
std::string export_aaf(const ScriptPlaces& places, const std::string& json_data,
                       const std::string& output_path);

// How long read_aaf waits for the reader (the build setting).
inline constexpr std::chrono::seconds kReadAafTimeLimit{settings::kReadAafTimeLimitSeconds};

// Reads an AAF file: runs read_aaf.py with `aaf_path` (once more with the bare python3 when the
// sidecar interpreter cannot execute). Answers the script's standard output. A reader still
// running after `time_limit` (both runs together) is killed and the command fails.
std::string read_aaf(const ScriptPlaces& places, const std::string& aaf_path,
                     std::chrono::seconds time_limit = kReadAafTimeLimit);

// Runs sync_audio.py with a private copy of `json_data`, sending `sync-progress` events
// ("starting", one "processing" per line of its error output, "complete"). Answers the
// script's standard output.
std::string sync_audio(const ScriptPlaces& places, AppHandle& app, const std::string& json_data);

void register_media_scripts_commands(CommandTable& table);

}  // namespace velkora
