#pragma once

// Events from the core to the pages. `emit` may be called from any thread; delivery happens on
// the main loop, to every window whose page is ready, and waits for the others (see
// EventRouter). A delivery that fails is dropped.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "desktop/event_router.h"
#include "desktop/main_loop.h"

namespace velkora::desktop {

class WindowManager;

class EventDelivery {
 public:
  EventDelivery(MainLoop& loop, WindowManager& windows) : loop_(loop), windows_(windows) {}

  void emit(std::string_view event, const json& payload);

  // What happens to a window and its page; main loop only.
  void window_opened(const std::string& label) { router_.add_window(label); }
  void page_loading(std::string_view label) { router_.page_loading(label); }
  void window_gone(std::string_view label) { router_.remove_window(label); }
  // The page said it is ready: what waited for it is delivered now, in order.
  void page_ready(const std::string& label);

 private:
  void drain();
  void deliver(const std::string& label, const PageEvent& event);

  MainLoop& loop_;
  WindowManager& windows_;
  EventRouter router_;
  std::mutex mutex_;
  std::deque<PageEvent> emitted_;
  bool drain_scheduled_ = false;
};

}  // namespace velkora::desktop
