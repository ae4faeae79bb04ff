#pragma once

// Owning handles for GLib, GObject and libsoup values, so that every reference taken is
// released exactly once by a destructor; and handing a task to a thread's main loop.

#include <glib-object.h>
#include <libsoup/soup.h>

#include <functional>
#include <memory>
#include <utility>

namespace velkora::desktop {

// A counted reference to a GObject: copying takes another reference, destruction drops one.
template <class T>
class GRef {
 public:
  GRef() = default;
  GRef(const GRef& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr)
      g_object_ref(ptr_);
  }
  GRef(GRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GRef() {
    if (ptr_ != nullptr)
      g_object_unref(ptr_);
  }

  // Takes over a reference the caller owns (a "transfer full" result).
  static GRef adopt(T* ptr) {
    GRef r;
    r.ptr_ = ptr;
    return r;
  }
  // Takes a new reference to an object owned elsewhere (a "transfer none" result).
  static GRef retain(T* ptr) {
    if (ptr != nullptr)
      g_object_ref(ptr);
    return adopt(ptr);
  }

  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

template <class T>
GRef<T> adopt_ref(T* ptr) {
  return GRef<T>::adopt(ptr);
}
template <class T>
GRef<T> retain_ref(T* ptr) {
  return GRef<T>::retain(ptr);
}

// Deletes a GLib or libsoup value with the function made for it.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using GErrorPtr = std::unique_ptr<GError, FreeWith<&g_error_free>>;
using GCharsPtr = std::unique_ptr<char, FreeWith<&g_free>>;
using GBytesPtr = std::unique_ptr<GBytes, FreeWith<&g_bytes_unref>>;
using GSourcePtr = std::unique_ptr<GSource, FreeWith<&g_source_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, FreeWith<&g_main_context_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, FreeWith<&g_main_loop_unref>>;
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, FreeWith<&soup_message_headers_unref>>;
using GUriPtr = std::unique_ptr<GUri, FreeWith<&g_uri_unref>>;

// Runs `task` once, later, in the loop of `context` (the global default context when null),
// after the tasks posted before it. Any thread.
inline void post_to_context(GMainContext* context, std::function<void()> task) {
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source.get(), context);
}

}  // namespace velkora::desktop
