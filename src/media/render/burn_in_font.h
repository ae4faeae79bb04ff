#pragma once

#include <string>

namespace velkora {

// The font file of text burned into renders (DejaVu Sans Mono), found once per process. The
// path is returned as it is: callers escape it with quoted_filter_value.
const std::string& burn_in_font_file();

}  // namespace velkora
