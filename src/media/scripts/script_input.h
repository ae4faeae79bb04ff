#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velkora {

// The JSON input of one script run, kept in a file that only this call uses: a fresh folder of
// its own under the temporary folder (mode 0700), holding one file created exclusively with mode
// 0600. Both are removed when the object goes, whatever happened in between.
class ScriptInput {
 public:
  // Writes `text` byte for byte to "<prefix><pid>.json" inside a new folder named
  // "<prefix><pid>-XXXXXX" under $TMPDIR (or /tmp). Throws CommandError with
  // "Failed to write temp JSON: " and the system's reason when any step fails; nothing is left
  // behind then.
  ScriptInput(std::string_view prefix, std::string_view text);
  ~ScriptInput();
  ScriptInput(const ScriptInput&) = delete;
  ScriptInput& operator=(const ScriptInput&) = delete;

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace velkora
