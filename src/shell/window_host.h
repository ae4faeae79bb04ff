#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

// A failed window operation; what() is the framework's own text, passed on unchanged.
class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Screen coordinates and sizes in device (physical) pixels: logical pixels times the
// window's scale factor.
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A window to create. Sizes without a unit are logical pixels; `physical_position` and
// `physical_size`, when given, take precedence and are device pixels (to cover another
// window's frame exactly).
struct WindowSpec {
  std::string label;
  std::string page;  // a page of the embedded files, e.g. "index.html" or "blackout.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<PhysicalPosition> physical_position;
  std::optional<PhysicalSize> physical_size;
  bool decorations = true;
  bool resizable = true;
  bool focused = true;
  bool visible = true;
  bool maximized = false;
};

// What happened to a window. Moves carry the new outer (frame) position, resizes the new
// outer size, both in device pixels, so a window that follows another can mirror its frame.
struct WindowEvent {
  enum class Kind { Moved, Resized, Focused, CloseRequested, Destroyed };
  Kind kind;
  PhysicalPosition position;  // Moved
  PhysicalSize size;          // Resized
  bool focused = false;       // Focused: gained (true) or lost (false)
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// The application's windows, found by label. Every operation may be called from any thread:
// it runs on the main loop and, except `close`, waits for it there. Operations on a label that
// no window has throw WindowError.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> labels() = 0;

  // Creates and shows a window with a web view on one of the embedded pages. Throws when the
  // label is taken.
  virtual void create_window(const WindowSpec& spec) = 0;
  // Asks the window to close (as its close button would); returns without waiting.
  virtual void close(std::string_view label) = 0;

  virtual PhysicalPosition outer_position(std::string_view label) = 0;
  virtual PhysicalSize outer_size(std::string_view label) = 0;
  virtual PhysicalSize inner_size(std::string_view label) = 0;
  virtual double scale_factor(std::string_view label) = 0;

  virtual void set_position(std::string_view label, PhysicalPosition position) = 0;
  virtual void set_size(std::string_view label, PhysicalSize size) = 0;
  virtual void set_focus(std::string_view label) = 0;
  // With `ignore` the pointer passes through the window to whatever lies below it.
  virtual void set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  // Excluding a window from screen capture; fails where the platform cannot do it.
  virtual void set_content_protection(std::string_view label, bool enabled) = 0;

  // Calls `handler` on the main loop for every later event of the window, for as long as the
  // window exists.
  virtual void on_window_event(std::string_view label, WindowEventHandler handler) = 0;
};

}  // namespace velkora
