/*
 * Reads random bytes from the kernel and can return them as hex text; a failure becomes an errno
 * or an exception.
 */
#include "common/random.h"

#include <errno.h>
#include <sys/random.h>

#include <stdexcept>

#include "common/text_codec.h"

namespace velkora {

int fill_random(void* out, size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t filled = 0;
  // getrandom may return fewer bytes than asked, so each pass continues after those already
  // filled; size 0 makes no call.
  while (filled < size) {
    const ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    filled += static_cast<size_t>(n);
  }
  return 0;
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (fill_random(raw.data(), raw.size()) != 0)
    throw std::runtime_error("the system's random source failed");
  return hex_encode(raw);
}

}  // namespace velkora
