#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkora::desktop {

// The arguments the process was started with, after the program name.
std::vector<std::string> process_arguments();

// True when the process was started with `flag` among its arguments.
bool has_process_flag(std::string_view flag);

}  // namespace velkora::desktop
