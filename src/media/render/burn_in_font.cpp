#include "media/render/burn_in_font.h"

#include <sys/stat.h>

#include "common/process.h"
#include "common/utf8.h"

namespace velkora {

namespace {

constexpr const char* kDebianFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where fonts-dejavu-core installs the font; elsewhere, fontconfig's answer for the family.
// When neither finds it, the usual path is kept and drawtext reports the missing file.
std::string resolve_font_file() {
  if (file_exists(kDebianFontFile))
    return kDebianFontFile;
  try {
    const CapturedOutput out =
        run_capture({"fc-match", {"--format=%{file}", "DejaVu Sans Mono:style=Book"}});
    const std::string path(trim_unicode_whitespace(out.stdout_bytes));
    if (out.status.success() && file_exists(path))
      return path;
  } catch (const SpawnError&) {
  }
  return kDebianFontFile;
}

}  // namespace

const std::string& burn_in_font_file() {
  static const std::string path = resolve_font_file();
  return path;
}

}  // namespace velkora
