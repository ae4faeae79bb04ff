/*
 * Runs a cpp-httplib server on a free loopback port in its own thread, records the requests it
 * handles, and offers ready-made routes for tests: an object store, a chunked body, an echo and a
 * redirect chain. Routes are installed before the port is bound, and a handler that runs after
 * routing records the request before its answer leaves. A map from port to running server lets
 * static code find the server behind a request, so that a connection can be cut on purpose with
 * its request still recorded. The store keeps objects, scripted answers and upload holds under one
 * mutex.
 */
#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/json_text.h"
#include "common/number_text.h"
#include "common/process.h"

namespace velkora::testing {
namespace {

// Marks a request that drop_connection_of has recorded already.
constexpr const char* kRecordedMark = "X-Stand-In-Recorded";

// Compares header names without regard to letter case. The cast to unsigned char is needed because
// tolower is undefined for negative values other than EOF.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Counts the connections that the server's accept loop hands to its threads.
class CountingTaskQueue : public httplib::TaskQueue {
 public:
  CountingTaskQueue(size_t threads, std::atomic<size_t>& accepted)
      : pool_(threads), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    // Counted on the accepting side before the job is queued, so a connection still waiting for a
    // free thread is included.
    ++accepted_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<size_t>& accepted_;
};

// Shuts down the accepted sockets of this process whose local port is `local_port` (and whose
// peer port is `peer_port`, when given). cpp-httplib does not hand out its sockets, and a
// kept-alive connection would otherwise hold a server thread until its idle time-out.
void shut_down_sockets(int local_port, int peer_port = -1) {
  // Walks the process's own descriptors, which also include plain files and client sockets. A
  // client socket in the same process has the server's port as its peer rather than its local
  // port, so it is not matched. With the error code, a folder that cannot be opened gives an empty
  // walk instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // getsockname fails for descriptors that are not sockets, and the family check keeps the port
    // field from being read out of another address type.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) {
      continue;
    }
    sockaddr_in peer{};
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      continue;  // the listening socket
    // The default of -1 skips this test, so all accepted connections on the local port are shut
    // down.
    if (peer_port >= 0 && ntohs(peer.sin_port) != peer_port)
      continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

// ---- TestHttpServer ------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The first match wins when a header was sent more than once.
  for (const auto& [key, value] : headers) {
    if (same_name(key, name))
      return value;
  }
  return std::nullopt;
}

// Creates a small certificate authority, then a server key with a signing request, and finally
// signs that request with the authority. Each step reads files written by the one before, so the
// order matters. A client that trusts the authority file can then verify the server as localhost
// or 127.0.0.1.
TestCertificates::TestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velkora-tls-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X characters in place, so the pattern now holds the real folder name.
  dir_ = pattern;
  const std::filesystem::path dir(dir_);
  authority_ = (dir / "ca.pem").string();
  certificate_ = (dir / "server.pem").string();
  key_ = (dir / "server-key.pem").string();
  const std::string ca_key = (dir / "ca-key.pem").string();
  const std::string request = (dir / "server.csr").string();
  const std::string extensions = (dir / "server.ext").string();
  {
    // The enclosing block closes the stream, which writes the extensions to disk before openssl
    // reads them.
    std::ofstream out(extensions);
    out << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=critical,CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // Both keys use the same curve, and -nodes leaves them unencrypted so that no passphrase is
  // asked for.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  const auto openssl = [](std::vector<std::string> args) {
    const CapturedOutput out = run_capture(ProcessSpec{"openssl", std::move(args)});
    if (!out.status.success())
      throw std::runtime_error("openssl failed: " + out.stderr_bytes + out.stdout_bytes);
  };
  std::vector<std::string> ca_args = {"req",     "-x509",
                                      "-days",   "2",
                                      "-subj",   "/CN=Velkora test authority",
                                      "-keyout", ca_key,
                                      "-out",    authority_,
                                      "-addext", "basicConstraints=critical,CA:TRUE",
                                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
  // Goes in after the first two words, giving "req -x509 -newkey ec" and so on, ahead of the
  // remaining options.
  ca_args.insert(ca_args.begin() + 2, ec.begin(), ec.end());
  openssl(std::move(ca_args));
  std::vector<std::string> request_args = {"req",     "-new", "-subj", "/CN=localhost",
                                           "-keyout", key_,   "-out",  request};
  request_args.insert(request_args.begin() + 2, ec.begin(), ec.end());
  openssl(std::move(request_args));
  // The extension file is passed at signing, which is how the host names get into the certificate.
  openssl({"x509", "-req", "-in", request, "-CA", authority_, "-CAkey", ca_key, "-CAcreateserial",
           "-days", "2", "-extfile", extensions, "-out", certificate_});
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestHttpServer::TestHttpServer(const std::function<void(httplib::Server&)>& routes)
    : server_(std::make_unique<httplib::Server>()) {
  start(routes);
}

TestHttpServer::TestHttpServer(const TestCertificates& tls,
                               const std::function<void(httplib::Server&)>& routes)
    : server_(std::make_unique<httplib::SSLServer>(tls.certificate_file().c_str(),
                                                   tls.key_file().c_str())),
      tls_(true) {
  // A certificate or key that fails to load shows only as an invalid server, so it is checked
  // before any route is added.
  if (!server_->is_valid())
    throw std::runtime_error("the TLS stand-in could not load its certificate");
  start(routes);
}

void TestHttpServer::start(const std::function<void(httplib::Server&)>& routes) {
  // The server takes ownership of the queue, while the counter belongs to this object and has to
  // outlive it.
  server_->new_task_queue = [this] { return new CountingTaskQueue(32, accepted_); };
  server_->set_tcp_nodelay(true);
  // Together with the ten-minute idle limit, this keeps connections open through a test unless the
  // client or a deliberate drop ends them.
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(600);
  // Runs after the route and before the answer goes out, so a client that has its answer
  // finds its request recorded.
  server_->set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response&) { record(req); });
  routes(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  {
    // Registered before the accept loop starts, so a handler that wants to drop its connection can
    // already find this server.
    std::lock_guard lock(running_servers_mutex());
    running_servers()[port_] = this;
  }
  // The socket listens from bind on; early connections wait in its backlog. stop() only
  // reaches a server whose loop runs, so wait for that.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer() {
  {
    // Taking the entry out first means drop_connection_of can no longer reach this object. Once
    // the server is told to stop, its remaining sockets are shut down, because a thread waiting on
    // a kept-alive connection would otherwise delay the join for up to 600 seconds.
    std::lock_guard lock(running_servers_mutex());
    running_servers().erase(port_);
  }
  server_->stop();
  drop_connections();
  thread_.join();
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpServer::drop_connections() const {
  shut_down_sockets(port_);
}

void TestHttpServer::record(const httplib::Request& req) {
  // The mark was set by drop_connection_of, which has stored this request already; without the
  // check it would be listed twice.
  if (req.has_header(kRecordedMark))
    return;
  std::lock_guard lock(mutex_);
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.body = req.body;
  for (const auto& [name, value] : req.headers)
    r.headers.emplace_back(name, value);
  // Looked up in the copied headers, so this has to follow the loop above.
  r.range = r.header("Range");
  r.user_agent = r.header("User-Agent");
  requests_.push_back(std::move(r));
}

void TestHttpServer::drop_connection_of(const httplib::Request& req) {
  // The request is recorded before the client can see its connection go.
  {
    // Held while recording, so the server cannot finish its destructor in between, as that needs
    // the same mutex to remove its entry. The server's own mutex is taken inside this one, and
    // that order must be kept.
    std::lock_guard lock(running_servers_mutex());
    const auto it = running_servers().find(req.local_port);
    if (it != running_servers().end()) {
      it->second->record(req);
      // The handler after routing still runs for this request, and the mark tells record() to skip
      // it.
      const_cast<httplib::Request&>(req).set_header(kRecordedMark, "1");
    }
  }
  // The pair of ports picks out this one connection and leaves the server's others open.
  shut_down_sockets(req.local_port, req.remote_port);
}

std::mutex& TestHttpServer::running_servers_mutex() {
  // A local static is created on first use and its initialisation is thread-safe, so servers can
  // be built at any point in the program's start.
  static std::mutex mutex;
  return mutex;
}

std::map<int, TestHttpServer*>& TestHttpServer::running_servers() {
  static std::map<int, TestHttpServer*> servers;
  return servers;
}

// ---- ObjectStore ----------------------------------------------------------------------------

std::string ObjectStore::etag_of(std::string_view bytes) {
  // This is 64-bit FNV-1a: each byte is mixed in by XOR before the multiplication, which wraps on
  // overflow. Equal bytes give equal tags.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "\"";
  // Takes four bits at a time from the top, so the text has 16 digits with leading zeros kept. No
  // bytes at all gives "cbf29ce484222325" in its quotes.
  for (int shift = 60; shift >= 0; shift -= 4)
    text += kHex[(hash >> shift) & 0xF];
  return text + "\"";
}

std::string ObjectStore::content_md5_of(std::string_view bytes) {
  unsigned char digest[16];
  size_t length = 0;
  if (EVP_Q_digest(nullptr, "MD5", nullptr, bytes.data(), bytes.size(), digest, &length) != 1)
    throw std::runtime_error("MD5 unavailable");
  // Base64 turns the 16 digest bytes into 24 characters plus a closing zero, which fits here. The
  // returned count leaves out that zero.
  unsigned char text[32];
  const int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

void ObjectStore::put(const std::string& key, StoredObject object) {
  std::lock_guard lock(mutex_);
  objects_[key] = std::move(object);
}

std::optional<StoredObject> ObjectStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(key);
  if (it == objects_.end())
    return std::nullopt;
  return it->second;
}

void ObjectStore::script(const std::string& key, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[key];
  // New answers go behind those still waiting, so repeated calls for one key extend its script.
  queue.insert(queue.end(), answers.begin(), answers.end());
}

// Uses up the next scripted answer for the key, and returns false when there is none so that the
// caller falls back to its normal behaviour.
bool ObjectStore::serve_script(const std::string& key, const httplib::Request& req,
                               httplib::Response& res) {
  ScriptedAnswer answer;
  {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(key);
    if (it == scripts_.end() || it->second.empty())
      return false;
    // Taken out under the lock, so two requests at once get different answers, and sent after the
    // lock is released.
    answer = std::move(it->second.front());
    it->second.erase(it->second.begin());
  }
  if (answer.drop_connection) {
    TestHttpServer::drop_connection_of(req);
    return true;
  }
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers)
    res.set_header(name, value);
  res.set_content(answer.body, answer.content_type);
  return true;
}

void ObjectStore::serve_get(const std::string& key, const httplib::Request& req,
                            httplib::Response& res) {
  // Works on a copy, so a put during a slow answer does not change the bytes being sent.
  const std::optional<StoredObject> found = get(key);
  if (!found) {
    res.status = 404;
    res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
    return;
  }
  const StoredObject& object = *found;
  const uint64_t size = object.bytes.size();
  uint64_t first = 0;
  // An empty object would make size - 1 wrap round to the largest value.
  uint64_t last = size == 0 ? 0 : size - 1;
  res.status = 200;
  const std::string range = req.get_header_value("Range");
  if (!range.empty() && !object.ignores_range) {
    // Stays empty for several ranges, another unit, a number that does not parse or a range
    // outside the object, and each of these ends in 416. For 1000 bytes, "bytes=900-2000" gives
    // 900 to 999, "bytes=-200" gives 800 to 999, and "bytes=1000-" is refused.
    std::optional<std::pair<uint64_t, uint64_t>> span;
    if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
      const std::string spec = range.substr(6);
      const size_t dash = spec.find('-');
      try {
        if (dash == 0) {
          const auto n = parse_integer<uint64_t>(spec.substr(1));
          // A suffix longer than the object means the whole object, while a suffix of zero or an
          // empty object leaves the range unset.
          if (n > 0 && size > 0)
            span = std::pair{n >= size ? 0 : size - n, size - 1};
        } else if (dash != std::string::npos) {
          const auto a = parse_integer<uint64_t>(spec.substr(0, dash));
          const std::string tail = spec.substr(dash + 1);
          // With an empty object this end wraps round, but the range is still refused because no
          // start is below a size of zero.
          const uint64_t b = tail.empty() ? size - 1 : parse_integer<uint64_t>(tail);
          if (a < size && a <= b)
            span = std::pair{a, std::min(b, size - 1)};
        }
      } catch (const ParseIntError&) {
      }
    }
    if (!span) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + int_text(size));
      return;
    }
    first = span->first;
    last = span->second;
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + int_text(first) + "-" + int_text(last) + "/" + int_text(size));
  }
  res.set_header("ETag", object.etag.value_or(etag_of(object.bytes)));
  res.set_header("Accept-Ranges", "bytes");
  // Both ends are inclusive, so 900 to 999 is 100 bytes.
  const std::string body = size == 0 ? std::string() : object.bytes.substr(first, last - first + 1);
  if (object.piece_delay.count() == 0 && !object.drop_after) {
    res.set_content(body, object.content_type);
    return;
  }
  // The provider runs after this handler has returned, so it shares ownership of the body instead
  // of referring to a local.
  const auto shared = std::make_shared<const std::string>(body);
  res.set_content_provider(
      shared->size(), object.content_type,
      [shared, piece_size = object.piece_size, delay = object.piece_delay,
       drop_after = object.drop_after](size_t offset, size_t, httplib::DataSink& sink) {
        // Offsets count from the start of the body being sent, not of the object. With pieces of 4
        // and a drop after 10, a longer body goes out as 4, 4 and 2 bytes before this ends it.
        if (drop_after && offset >= *drop_after)
          return false;  // the connection closes short of the announced length
        if (offset > 0 && delay.count() > 0)
          std::this_thread::sleep_for(delay);
        size_t n = std::min(piece_size, shared->size() - offset);
        if (drop_after)
          n = std::min(n, *drop_after - offset);
        return sink.write(shared->data() + offset, n);
      });
}

void ObjectStore::hold_uploads(const std::string& key, size_t after_bytes) {
  std::lock_guard lock(mutex_);
  // Applies to later pieces of uploads to this key, and a second call replaces the threshold.
  holds_[key] = after_bytes;
}

bool ObjectStore::wait_for_held_upload(const std::string& key,
                                       std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns as soon as one upload for the key is waiting, or false if none is by the time limit.
  // Checking the count first means an upload held before this call is noticed too.
  return held_changed_.wait_for(lock, limit, [&] {
    const auto it = held_.find(key);
    return it != held_.end() && it->second > 0;
  });
}

void ObjectStore::release_uploads() {
  std::lock_guard lock(mutex_);
  // Lifts the holds on all keys, so later uploads also run through until a new hold is set.
  holds_.clear();
  held_changed_.notify_all();
}

void ObjectStore::pace_upload(const std::string& key, size_t received) {
  std::unique_lock lock(mutex_);
  const auto hold = holds_.find(key);
  // The total includes the piece just read, so a hold at 1000 with pieces of 400 stops the upload
  // at 1200.
  if (hold == holds_.end() || received < hold->second)
    return;
  ++held_[key];
  // Tests waiting for a held upload and the held uploads themselves share one condition variable,
  // so all are woken and each checks its own condition.
  held_changed_.notify_all();
  // Waiting gives up the mutex, which lets release_uploads() get in. The one-minute limit keeps a
  // forgotten release from blocking the server thread without end.
  held_changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !holds_.count(key); });
  --held_[key];
}

void ObjectStore::install(httplib::Server& server, const std::string& prefix) {
  const std::string pattern = prefix + "(.+)";
  server.Get(pattern, [this](const httplib::Request& req, httplib::Response& res) {
    // The store answers ranges itself; cpp-httplib would cut its answer once more.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string key = req.matches[1];
    if (!serve_script(key, req, res))
      serve_get(key, req, res);
  });
  // The body is read here, piece by piece, so that an upload can be held part-way.
  server.Put(pattern, [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& content) {
    const std::string key = req.matches[1];
    std::string body;
    const bool whole = content([&](const char* data, size_t length) {
      body.append(data, length);
      // Blocking inside the reader stops further reading from the socket, so the sender is held
      // back once the buffers between them are full.
      pace_upload(key, body.size());
      return true;
    });
    // The request record keeps the body, as for the routes that cpp-httplib reads for us.
    const_cast<httplib::Request&>(req).body = body;
    if (!whole)
      return;  // the sender gave up part-way: nothing is stored
    // A scripted answer comes after the complete body has been read and takes the place of storing
    // it.
    if (serve_script(key, req, res))
      return;
    // The digest is checked only when the client sends one, and a mismatch leaves any earlier
    // object under the key untouched.
    if (req.has_header("Content-MD5") &&
        req.get_header_value("Content-MD5") != content_md5_of(body)) {
      res.status = 400;
      res.set_content("<Error><Code>BadDigest</Code></Error>", "application/xml");
      return;
    }
    StoredObject object;
    object.bytes = std::move(body);
    if (req.has_header("Content-Type"))
      object.content_type = req.get_header_value("Content-Type");
    // Computed before the object is moved into the store. A later GET gives the same tag, since no
    // tag of its own is set here.
    res.set_header("ETag", etag_of(object.bytes));
    put(key, std::move(object));
    res.status = 200;
  });
}

void install_chunked_body(httplib::Server& server, const std::string& path, std::string body,
                          size_t piece_size) {
  // The route and each running answer share this one copy, which stays alive until the last of
  // them is gone.
  const auto shared = std::make_shared<const std::string>(std::move(body));
  server.Get(path, [shared, piece_size](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "video/mp4", [shared, piece_size](size_t offset, httplib::DataSink& sink) {
          // Chunked answers announce no length, so the end has to be signalled. A body of 10 with
          // pieces of 4 goes out as 4, 4 and 2, and the call at offset 10 finishes it; an empty
          // body finishes at once.
          if (offset >= shared->size()) {
            sink.done();
            return true;
          }
          return sink.write(shared->data() + offset, std::min(piece_size, shared->size() - offset));
        });
  });
}

// ---- echo -----------------------------------------------------------------------------------

void install_echo(httplib::Server& server, const std::string& path) {
  const auto echo = [](const httplib::Request& req, httplib::Response& res) {
    json headers = json::object();
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Lower-case keys let tests look up a header however the client spelled it. If a name is
      // repeated, the last value stays.
      headers[lower] = value;
    }
    const json answer{
        {"method", req.method}, {"target", req.target}, {"headers", headers}, {"body", req.body}};
    res.set_content(to_json_text(answer), "application/json");
  };
  server.Get(path, echo);
  server.Post(path, echo);
  server.Put(path, echo);
  server.Patch(path, echo);
  server.Delete(path, echo);
}

std::optional<std::string> echoed_header(const json& echo, const std::string& name) {
  // The name has to be given in lower case, as the echo stores it. An answer without a headers
  // object throws, while an absent header gives no value.
  const json& headers = echo.at("headers");
  if (!headers.contains(name))
    return std::nullopt;
  return headers[name].get<std::string>();
}

void install_redirect_chain(httplib::Server& server, const std::string& prefix) {
  server.Get(prefix + R"((\d+))", [prefix](const httplib::Request& req, httplib::Response& res) {
    // The pattern admits digits only. Starting at 3, the client is sent to 2, 1 and 0 and gets the
    // text after three redirects.
    const int n = std::stoi(req.matches[1]);
    if (n == 0)
      res.set_content("landed", "text/plain");
    else
      res.set_redirect(prefix + std::to_string(n - 1));
  });
}

}  // namespace velkora::testing
