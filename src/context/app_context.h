#pragma once

#include "context/app_config.h"
#include "context/page_files.h"

namespace velkora::context {

// Everything the desktop framework needs from the program to open its windows: the
// configuration and the embedded page files with their inline-script hashes.
struct AppContext {
  AppConfig config;
  const PageFileTable* page_files = nullptr;
};

// The context builder. It decides nothing at run time; `run` calls it once, on a thread of its
// own, with the table compiled into the program.
AppContext build_app_context(const PageFileTable& page_files);

}  // namespace velkora::context
