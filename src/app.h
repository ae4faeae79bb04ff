#pragma once

#include "shell/dispatcher.h"

namespace velkora {

// Assembles the application and runs its event loop on this thread until it quits.
void run();

// The same start-up with one more routing table, consulted after the core's (test hosts).
void run_with_commands(const CommandTable* extra_commands);

}  // namespace velkora
