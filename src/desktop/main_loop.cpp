/*
 * Queues tasks from any thread on GLib's default main context.
 */
#include "desktop/main_loop.h"

#include "desktop/glib_ptr.h"

namespace velkora::desktop {

void MainLoop::post(std::function<void()> task) {
  post_to_context(nullptr, std::move(task));
}

}  // namespace velkora::desktop
