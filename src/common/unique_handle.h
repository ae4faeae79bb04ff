#pragma once

#include <utility>

namespace velkora {

// Sole owner of a C handle: closes it with `Close` when dropped or replaced, moves but never
// copies. `Invalid` is the value that owns nothing (-1 for descriptors, nullptr for pointers).
//   using UniqueFile = UniqueHandle<std::FILE*, &::fclose>;
//   using UniqueDir = UniqueHandle<DIR*, &::closedir>;
template <class T, auto Close, T Invalid = T{}>
class UniqueHandle {
 public:
  using handle_type = T;
  static constexpr T kInvalid = Invalid;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(T handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  T get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != Invalid; }

  // Gives the handle up without closing it.
  [[nodiscard]] T release() noexcept { return std::exchange(handle_, Invalid); }

  // Closes the current handle (when there is one) and owns `handle` instead.
  void reset(T handle = Invalid) noexcept {
    const T old = std::exchange(handle_, handle);
    if (old != Invalid)
      (void)Close(old);
  }

 private:
  T handle_ = Invalid;
};

}  // namespace velkora
