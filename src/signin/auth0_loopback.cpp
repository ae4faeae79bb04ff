#include "signin/auth0_loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string_view>

#include "common/command_error.h"
#include "common/fd_io.h"
#include "common/number_text.h"
#include "common/process.h"
#include "common/url_encoding.h"
#include "common/utf8.h"

namespace velkora {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // none: wait for ever

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kSignedInPage =
    "<!doctype html><html><body style=\"font-family:-apple-system,sans-serif;background:#0a0c10;"
    "color:#cfd8e3;text-align:center;padding-top:80px\"><h2>Signed in to Velkora</h2>"
    "<p>You can close this tab and return to the app.</p></body></html>";
static_assert(kNotFound.size() == 64 && kSignedInPage.size() == 235);

constexpr char kTimedOut[] = "timed out waiting for the Auth0 callback";

std::string signed_in_response() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         int_text(kSignedInPage.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(kSignedInPage);
}

Deadline deadline_after(uint64_t seconds) {
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds > static_cast<uint64_t>(room.count()))
    return std::nullopt;
  return now + std::chrono::seconds(seconds);
}

Deadline earlier(Deadline a, Deadline b) {
  if (!a)
    return b;
  if (!b)
    return a;
  return std::min(*a, *b);
}

bool passed(Deadline deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Waits until `fd` has something to read (or to accept), or `until` passes: true, false, or
// -1 with errno.
int wait_readable(int fd, Deadline until) {
  for (;;) {
    timespec left{};
    if (until) {
      const auto ns = std::max(Clock::duration::zero(), *until - Clock::now());
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(ns);
      left.tv_sec = static_cast<time_t>(whole.count());
      left.tv_nsec = static_cast<long>(std::chrono::nanoseconds(ns - whole).count());
    }
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::ppoll(&watched, 1, until ? &left : nullptr, nullptr);
    if (ready >= 0)
      return ready > 0 ? 1 : 0;
    if (errno != EINTR)
      return -1;
  }
}

UniqueFd listen_on_loopback(uint16_t port) {
  const auto failure = [port](int err) {
    return CommandError("loopback bind 127.0.0.1:" + int_text(port) +
                        " failed: " + os_error_text(err));
  };
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener)
    throw failure(errno);
  // A port that an earlier sign-in left in TIME_WAIT can be taken again at once; a port that
  // another socket listens on still refuses.
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    throw failure(errno);
  }
  return listener;
}

void answer(int fd, std::string_view response) {
  while (!response.empty()) {
    const ssize_t n = ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;  // the browser is gone: nothing to tell it
    response.remove_prefix(static_cast<size_t>(n));
  }
}

// The first line of a request: up to the first line feed, without it and a carriage return
// before it.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  return line;
}

struct Callback {
  std::string code;
  std::string state;
  std::string error;
  std::string error_description;
};

Callback read_callback_query(std::string_view query) {
  Callback callback;
  size_t start = 0;
  for (;;) {
    const size_t end = query.find('&', start);
    const std::string_view piece = query.substr(start, end - start);
    const size_t equals = piece.find('=');
    const std::string_view key = piece.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    if (key == "code")
      callback.code = form_urldecode(value);
    else if (key == "state")
      callback.state = form_urldecode(value);
    else if (key == "error")
      callback.error = form_urldecode(value);
    else if (key == "error_description")
      callback.error_description = form_urldecode(value);
    if (end == std::string_view::npos)
      return callback;
    start = end + 1;
  }
}

// Takes connections one at a time until one asks for the callback.
Callback wait_for_callback(int listener, Deadline deadline,
                           std::chrono::milliseconds read_timeout) {
  for (;;) {
    const int ready = wait_readable(listener, deadline);
    if (ready < 0)
      throw CommandError("accept failed: " + os_error_text(errno));
    if (ready == 0)
      throw CommandError(kTimedOut);
    const UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        continue;  // the peer gave up between the wake-up and the accept
      throw CommandError("accept failed: " + os_error_text(errno));
    }

    std::string bytes;
    const int has_data =
        wait_readable(connection.get(), earlier(deadline, Clock::now() + read_timeout));
    if (has_data < 0)
      throw CommandError("read failed: " + os_error_text(errno));
    if (has_data == 0 && passed(deadline))
      throw CommandError(kTimedOut);
    if (has_data > 0) {
      char buffer[8192];
      const ssize_t n = read_some(connection.get(), buffer, sizeof buffer);
      if (n < 0)
        throw CommandError("read failed: " + os_error_text(errno));
      bytes.assign(buffer, static_cast<size_t>(n));
    }

    const std::string text = utf8_lossy(bytes);
    const std::string_view line = first_line(text);
    const size_t at = line.find("/callback?");
    if (at == std::string_view::npos) {
      answer(connection.get(), kNotFound);
      continue;
    }
    Callback callback =
        read_callback_query(first_non_whitespace_run(line.substr(at + sizeof "/callback?" - 1)));
    answer(connection.get(), signed_in_response());
    return callback;
  }
}

}  // namespace

Auth0LoopbackResult auth0_loopback_listen(const Auth0LoopbackRequest& request,
                                          const LoopbackListenOptions& options) {
  const Callback callback = [&] {
    const UniqueFd listener = listen_on_loopback(request.port);
    const Deadline deadline = deadline_after(request.timeout_secs.value_or(300));
    return wait_for_callback(listener.get(), deadline, options.read_timeout);
  }();  // the listener is closed here, before any answer

  if (!callback.error.empty()) {
    std::string text = "Auth0 returned an error: " + callback.error;
    if (!callback.error_description.empty())
      text += " \u2014 " + callback.error_description;
    throw CommandError(text);
  }
  if (callback.state != request.expected_state)
    throw CommandError("state mismatch (possible CSRF) \u2014 sign-in aborted");
  return {callback.code, callback.state};
}

ordered_json auth0_loopback_listen(const std::string& request_json) {
  Auth0LoopbackRequest request;
  try {
    request = read_json_text<Auth0LoopbackRequest>(request_json);
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("bad loopback request: ") + e.what());
  }
  const Auth0LoopbackResult result = auth0_loopback_listen(request);
  ordered_json answer = ordered_json::object();
  answer["code"] = result.code;
  answer["state"] = result.state;
  return answer;
}

void register_auth0_loopback_commands(CommandTable& table) {
  table.add("auth0_loopback_listen", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto request = args.get<std::string>("request");
    return Answer::of(auth0_loopback_listen(request));
  });
}

}  // namespace velkora
