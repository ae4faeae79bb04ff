#pragma once

#include "shell/dispatcher.h"

namespace velkora {

// Assembles the application and runs its event loop on this thread until it quits.
void run();

// The same start-up with one more routing table, consulted after the core's (test hosts).
void run_with_commands(const CommandTable* extra_commands);

// The start-up of the test profile's executable, which embeds the page built against the
// stand-in platform: `commands` are consulted after the core's, and the web views trust the
// stand-in's certificate without automation mode. The production executable never calls it.
void run_test_profile(const CommandTable& commands);

}  // namespace velkora
