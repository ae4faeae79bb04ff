/*
 * Keeps a ready flag and a queue for each window label. broadcast() splits the windows into those
 * to serve now and those whose queue gets a copy, and page_ready() flips the flag and empties the
 * queue.
 */
#include "desktop/event_router.h"

#include <utility>

namespace velkora::desktop {

void EventRouter::add_window(const std::string& label) {
  // A label already present keeps its flag and its waiting events.
  windows_.try_emplace(label);
}

void EventRouter::remove_window(std::string_view label) {
  if (const auto it = windows_.find(label); it != windows_.end())
    windows_.erase(it);
}

void EventRouter::page_loading(std::string_view label) {
  if (const auto it = windows_.find(label); it != windows_.end())
    it->second.ready = false;
}

std::deque<PageEvent> EventRouter::page_ready(std::string_view label) {
  const auto it = windows_.find(label);
  if (it == windows_.end())
    return {};
  it->second.ready = true;
  // Leaves an empty queue behind, so a second ready call does not deliver the same events again.
  return std::exchange(it->second.waiting, {});
}

std::vector<std::string> EventRouter::broadcast(const PageEvent& event) {
  std::vector<std::string> now;
  for (auto& [label, window] : windows_) {
    if (window.ready) {
      now.push_back(label);
      continue;
    }
    window.waiting.push_back(event);
    // Checked after the push: with 10000 waiting, one more makes 10001 and the oldest goes.
    if (window.waiting.size() > kMaxWaiting)
      window.waiting.pop_front();
  }
  return now;
}

size_t EventRouter::waiting(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.waiting.size();
}

}  // namespace velkora::desktop
