#pragma once

// Bare TCP on 127.0.0.1 for tests that play the client by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/fd_io.h"

namespace velkora::testing {

inline sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that nothing listens on: one the system just handed out and took back.
inline uint16_t unused_loopback_port() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback port to be had");
  }
  return ntohs(address.sin_port);
}

// Connects to 127.0.0.1:`port`, trying again while nothing listens there yet, until `limit`
// has passed (then an empty handle).
inline UniqueFd connect_loopback(uint16_t port,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return fd;
    if (std::chrono::steady_clock::now() >= give_up)
      return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether a connection to 127.0.0.1:`port` is refused right now.
inline bool loopback_port_refuses(uint16_t port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback_address(port);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

// Sends `bytes` and reads the answer until the other side closes.
inline std::string send_and_read_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return {};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  read_all(fd, answer);
  return answer;
}

}  // namespace velkora::testing
