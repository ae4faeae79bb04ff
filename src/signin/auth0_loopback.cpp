#include "signin/auth0_loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <string_view>
#include <vector>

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

// Waits until one of `watched` has something to read (or to accept), or `until` passes: how
// many have, or -1 with errno.
int wait_readable(std::vector<pollfd>& watched, Deadline until) {
  for (;;) {
    timespec left{};
    if (until) {
      const auto ns = std::max(Clock::duration::zero(), *until - Clock::now());
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(ns);
      left.tv_sec = static_cast<time_t>(whole.count());
      left.tv_nsec = static_cast<long>(std::chrono::nanoseconds(ns - whole).count());
    }
    const int ready = ::ppoll(watched.data(), watched.size(), until ? &left : nullptr, nullptr);
    if (ready >= 0 || errno != EINTR)
      return ready;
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

// A connection whose request has not arrived yet.
struct Waiting {
  UniqueFd fd;
  Clock::time_point give_up;  // then it is answered as a request that is not the callback
};

// The most connections that wait for their request at once; a newer one displaces the oldest.
constexpr size_t kMaxWaiting = 64;

// Reads the one block of a connection's request that is examined: the callback it asks for,
// or none (then it has been answered with the 404).
std::optional<Callback> examine(int connection) {
  char buffer[8192];
  const ssize_t n = read_some(connection, buffer, sizeof buffer);
  if (n < 0)
    throw CommandError("read failed: " + os_error_text(errno));
  const std::string text = utf8_lossy(std::string_view(buffer, static_cast<size_t>(n)));
  const std::string_view line = first_line(text);
  const size_t at = line.find("/callback?");
  if (at == std::string_view::npos) {
    answer(connection, kNotFound);
    return std::nullopt;
  }
  Callback callback =
      read_callback_query(first_non_whitespace_run(line.substr(at + sizeof "/callback?" - 1)));
  answer(connection, signed_in_response());
  return callback;
}

// Takes connections as they come and waits for their requests side by side, so that clients
// that connect and say nothing (a browser's speculative connections, or anyone's) never hold up
// the one that asks for the callback.
Callback wait_for_callback(int listener, Deadline deadline,
                           std::chrono::milliseconds read_timeout) {
  std::deque<Waiting> waiting;  // oldest first
  std::vector<pollfd> watched;
  for (;;) {
    Deadline until = deadline;
    watched.assign(1, pollfd{listener, POLLIN, 0});
    for (const Waiting& w : waiting) {
      watched.push_back(pollfd{w.fd.get(), POLLIN, 0});
      until = earlier(until, w.give_up);
    }
    if (wait_readable(watched, until) < 0)
      throw CommandError("accept failed: " + os_error_text(errno));

    // Requests first, in the order their connections came.
    size_t kept = 0;
    for (size_t i = 0; i < waiting.size(); ++i) {
      Waiting& w = waiting[i];
      if (watched[i + 1].revents != 0) {
        if (std::optional<Callback> callback = examine(w.fd.get()))
          return std::move(*callback);
      } else if (Clock::now() >= w.give_up) {
        answer(w.fd.get(), kNotFound);
      } else {
        if (kept != i)
          waiting[kept] = std::move(w);
        ++kept;
        continue;
      }
      w.fd.reset();
    }
    waiting.resize(kept);
    if (passed(deadline))
      throw CommandError(kTimedOut);

    if (watched[0].revents == 0)
      continue;
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        continue;  // the peer gave up between the wake-up and the accept
      throw CommandError("accept failed: " + os_error_text(errno));
    }
    if (waiting.size() == kMaxWaiting) {
      answer(waiting.front().fd.get(), kNotFound);
      waiting.pop_front();
    }
    waiting.push_back(Waiting{std::move(connection), Clock::now() + read_timeout});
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
