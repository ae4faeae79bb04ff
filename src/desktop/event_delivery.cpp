/*
 * Carries events from any thread to the pages on the main loop. emit() queues an event under the
 * mutex and posts one drain() for a whole burst; drain() asks the router which windows are ready
 * and sends to those, while the router holds the event for the rest until page_ready().
 */
#include "desktop/event_delivery.h"

#include "desktop/native_handles.h"

namespace velkora::desktop {
namespace {

// Calls the page's event entry point with the name and the payload's JSON text as arguments.
constexpr const char* kDeliverEvent =
    "if (typeof window.__velkoraEvent === 'function') window.__velkoraEvent(name, payload);";

}  // namespace

void EventDelivery::emit(std::string_view event, const json& payload) {
  PageEvent e{std::string(event), to_json_text(payload)};
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back(std::move(e));
    // True just for the first event since the last drain, so three quick emits post one task that
    // takes all three.
    schedule = !std::exchange(drain_scheduled_, true);
  }
  if (schedule)
    loop_.post([this] { drain(); });
}

void EventDelivery::page_ready(const std::string& label) {
  for (const PageEvent& event : router_.page_ready(label))
    deliver(label, event);
}

void EventDelivery::drain() {
  std::deque<PageEvent> batch;
  {
    std::lock_guard lock(mutex_);
    // Taking the batch and clearing the flag under one lock means a later emit schedules a new
    // drain. Delivery then runs unlocked and does not hold up emitting threads.
    batch.swap(emitted_);
    drain_scheduled_ = false;
  }
  for (const PageEvent& event : batch) {
    for (const std::string& label : router_.broadcast(event))
      deliver(label, event);
  }
}

void EventDelivery::deliver(const std::string& label, const PageEvent& event) {
  WebKitWebView* view = web_view_of(windows_, label);
  if (view == nullptr)
    return;
  // g_variant_new_string requires valid UTF-8. This check also rejects embedded null bytes, so
  // c_str() below covers the whole text.
  if (!g_utf8_validate(event.name.data(), static_cast<gssize>(event.name.size()), nullptr) ||
      !g_utf8_validate(event.payload_json.data(), static_cast<gssize>(event.payload_json.size()),
                       nullptr)) {
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(event.payload_json.c_str()));
  // Name and payload travel as arguments, not as script text, so they need no escaping.
  webkit_web_view_call_async_javascript_function(view, kDeliverEvent, -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace velkora::desktop
