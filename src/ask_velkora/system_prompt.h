#pragma once

// The assistant's standing instructions, sent as the system prompt of every model call: the
// rules (who the assistant is, its one allowed action and its three tools, what it refuses),
// followed directly by the user guide that is its only knowledge of the application.

#include <string>
#include <string_view>

namespace velkora::ask_velkora {

std::string_view rules_text();
// Begins with two line feeds and the guide's banner line.
std::string_view user_guide();
// rules_text() followed by user_guide().
std::string system_prompt();

}  // namespace velkora::ask_velkora
