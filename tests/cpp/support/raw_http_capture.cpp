/*
 * Serves one connection after another on a background thread, reading each request with plain
 * socket calls, storing its bytes and then sending the fixed response. The constructor opens the
 * port and starts the thread, and the destructor ends it by shutting down the sockets it may be
 * blocked on. The mutex guards the recorded lists and also the two fields through which the
 * destructor and the thread agree on a held connection.
 */
#include "support/raw_http_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "common/number_text.h"

namespace velkora::testing {

namespace {

// One send may take only part of the bytes, so the loop goes on from where it stopped.
// MSG_NOSIGNAL turns a closed peer into a failed call instead of a SIGPIPE that could end the
// process.
bool send_all(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

RawHttpCapture::RawHttpCapture(std::string response, uint64_t kept_body_bytes, bool hold_open)
    : response_(std::move(response)), kept_body_bytes_(kept_body_bytes), hold_open_(hold_open) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, so the kernel picks a free one and getsockname reports it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the raw capture socket could not listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawHttpCapture::~RawHttpCapture() {
  {
    // Under this lock either the held socket is already registered and gets woken, or serve()
    // later sees the flag and does not hold.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (held_fd_ >= 0)
      ::shutdown(held_fd_, SHUT_RDWR);  // wakes the wait for the client to close
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> RawHttpCapture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<uint64_t> RawHttpCapture::body_lengths() const {
  std::lock_guard lock(mutex_);
  return body_lengths_;
}

void RawHttpCapture::serve() {
  constexpr size_t kBufferSize = 1 << 20;
  const auto buffer = std::make_unique<char[]>(kBufferSize);
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return;
    // The head, and what came with it.
    std::string bytes;
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::read(fd, buffer.get(), kBufferSize);
      if (n <= 0)
        break;
      bytes.append(buffer.get(), static_cast<size_t>(n));
      head_end = bytes.find("\r\n\r\n");
    }
    uint64_t length = 0;
    uint64_t received = 0;
    if (head_end != std::string::npos) {
      std::string head = bytes.substr(0, head_end);
      for (char& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) {
        // The search text is 17 characters long, counting its leading line break. If this is the
        // last header, the end is not found and substr takes the rest.
        const size_t from = head.find_first_not_of(' ', at + 17);
        const size_t to = head.find("\r\n", from);
        length = parse_integer<uint64_t>(head.substr(from, to - from));
      }
      if (head.find("\r\nexpect: 100-continue") != std::string::npos)
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      received = bytes.size() - (head_end + 4);
      // With a limit of 10 and 25 body bytes already read, 10 stay in the text while the received
      // count remains 25.
      bytes.resize(head_end + 4 + std::min(received, kept_body_bytes_));
    }
    while (received < length) {
      const ssize_t n =
          ::read(fd, buffer.get(),
                 static_cast<size_t>(std::min<uint64_t>(kBufferSize, length - received)));
      if (n <= 0)
        break;
      const uint64_t kept = bytes.size() - (head_end + 4);
      if (kept < kept_body_bytes_)
        bytes.append(buffer.get(), static_cast<size_t>(std::min<uint64_t>(
                                       static_cast<uint64_t>(n), kept_body_bytes_ - kept)));
      received += static_cast<uint64_t>(n);
    }
    {
      // Recording comes before the answer, so a client that has its response finds its request in
      // the lists.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(bytes));
      body_lengths_.push_back(received);
    }
    send_all(fd, response_);
    if (hold_open_) {
      bool hold = false;
      {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
          held_fd_ = fd;
          hold = true;
        }
      }
      while (hold && ::read(fd, buffer.get(), kBufferSize) > 0) {
      }
      std::lock_guard lock(mutex_);
      // Cleared before the close, so the destructor cannot shut down a descriptor number that has
      // been reused.
      held_fd_ = -1;
    }
    ::close(fd);
  }
}

}  // namespace velkora::testing
