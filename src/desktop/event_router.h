#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::desktop {

// One event on its way to the pages: its name and the JSON text of its payload.
struct PageEvent {
  std::string name;
  std::string payload_json;
};

// Decides, per window, whether an event goes to the page now or waits: a page receives events
// once it has said that it is ready, and those sent before that are kept and handed over in
// order when it is. Main-loop only.
class EventRouter {
 public:
  // A page that never says it is ready (a page without script) must not make its queue grow
  // for ever: past this many waiting events the oldest are dropped.
  static constexpr size_t kMaxWaiting = 10000;

  void add_window(const std::string& label);
  void remove_window(std::string_view label);

  // A new page starts loading in the window: it is not ready until it says so again. Events
  // already waiting stay for the new page.
  void page_loading(std::string_view label);

  // The window's page is ready: returns the waiting events, oldest first, for delivery.
  std::deque<PageEvent> page_ready(std::string_view label);

  // Queues the event for every window whose page is not ready and returns the labels of the
  // windows that should receive it now.
  std::vector<std::string> broadcast(const PageEvent& event);

  size_t waiting(std::string_view label) const;

 private:
  struct Window {
    bool ready = false;
    std::deque<PageEvent> waiting;
  };
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace velkora::desktop
