#pragma once

// Stand-in HTTP servers on 127.0.0.1 for tests; none of them reaches past the loopback.
//
// - TestHttpServer: cpp-httplib on an ephemeral port; the test sets up its routes, the server
//   runs on threads of its own from construction to destruction, records every request it
//   answers and counts the TCP connections it accepts. Connections are kept alive between
//   requests (as a real server would) until the server goes. Given TestCertificates, it serves
//   HTTPS instead (cpp-httplib's SSLServer).
// - TestCertificates: a certificate authority and a server certificate it issued for
//   127.0.0.1 and localhost, made by openssl for this test run; a client trusts the stand-in by
//   trusting the authority's file, and verifies it as it would verify any server.
// - ObjectStore: routes of an object store (GET with Range and ETag, PUT), with slow bodies,
//   dropped connections, uploads held part-way and scripted answers; install_echo: an endpoint
//   that answers every request with a JSON description of it.
// - RawHttpCapture (support/raw_http_capture.h): a bare socket that keeps the exact bytes of
//   each request (for what cpp-httplib does not read, such as the body of a GET).

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/raw_http_capture.h"

namespace velkora::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;       // the Range header, when sent
  std::optional<std::string> user_agent;  // the User-Agent header, when sent
  std::string target;                     // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // read by the server for POST, PUT, PATCH and DELETE only

  // The value of the first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

class TestCertificates {
 public:
  // Runs openssl; throws std::runtime_error with its output when that fails.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& authority_file() const { return authority_; }  // PEM, the CA to trust
  const std::string& certificate_file() const { return certificate_; }
  const std::string& key_file() const { return key_; }

 private:
  std::string dir_;
  std::string authority_;
  std::string certificate_;
  std::string key_;
};

class TestHttpServer {
 public:
  explicit TestHttpServer(const std::function<void(httplib::Server&)>& routes);
  // HTTPS with the server certificate of `tls` (which must outlive construction only).
  TestHttpServer(const TestCertificates& tls, const std::function<void(httplib::Server&)>& routes);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // "http://127.0.0.1:{port}" (https for a TLS server) followed by `path_and_query` (which
  // starts with "/").
  std::string url(std::string_view path_and_query) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path_and_query);
  }
  int port() const { return port_; }

  // Every request answered so far, in the order the server took them up.
  std::vector<RecordedRequest> requests() const;
  // The TCP connections accepted so far.
  size_t accepted_connections() const { return accepted_; }

  // Closes every connection the server holds, idle kept-alive ones included.
  void drop_connections() const;
  // From a route: closes the connection that carries `req` at once, before any answer. The
  // request is in requests() before the client sees the connection go.
  static void drop_connection_of(const httplib::Request& req);

 private:
  void start(const std::function<void(httplib::Server&)>& routes);
  void record(const httplib::Request& req);
  // The servers of this process by port, so that a route can find its own.
  static std::mutex& running_servers_mutex();
  static std::map<int, TestHttpServer*>& running_servers();

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// One answer of a script: the next request gets it instead of the normal one.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop_connection = false;  // close the connection instead of answering
};

struct StoredObject {
  std::string bytes;
  std::string content_type = "application/octet-stream";
  std::optional<std::string> etag;  // none: a quoted hash of the bytes
  bool ignores_range = false;       // answer 200 with the whole object whatever the Range
  // The body goes out in pieces of this size, with this pause before each piece after the
  // first (a slow body) ...
  size_t piece_size = 64 << 10;
  std::chrono::milliseconds piece_delay{0};
  // ... and the connection closes after this many bytes of it, its full length announced.
  std::optional<size_t> drop_after;
};

// An object store under `prefix` ("/objects/<key>"): GET answers the object (200; 206 with
// Content-Range for a satisfiable single Range "bytes=a-b", "a-" or "-n"; 416 with
// "bytes */{size}" otherwise, though cpp-httplib itself refuses a Range it cannot parse with a
// bare 416) with ETag and Accept-Ranges headers, or 404; PUT reads the body, then stores it
// with its Content-Type and answers 200 with the new ETag (a body that breaks off is not
// stored; one whose Content-MD5 header is not its digest is refused 400 BadDigest). Scripted
// answers come first (a PUT's body is read before its scripted answer).
class ObjectStore {
 public:
  void install(httplib::Server& server, const std::string& prefix = "/objects/");

  void put(const std::string& key, StoredObject object);
  std::optional<StoredObject> get(const std::string& key) const;
  // The next requests for `key` (any method) get these answers, in order.
  void script(const std::string& key, std::vector<ScriptedAnswer> answers);

  // A store that stops reading: PUT bodies of `key` are read until at least `after_bytes` have
  // arrived and then held (the sender's socket fills up and it has to wait) until
  // release_uploads(). A hold lasts a minute at most, so a failed test cannot hang the server.
  void hold_uploads(const std::string& key, size_t after_bytes);
  // Waits until a PUT of `key` is held, up to `limit`; false when none was.
  bool wait_for_held_upload(const std::string& key, std::chrono::milliseconds limit) const;
  // Lets every held PUT read on; later PUTs are no longer held.
  void release_uploads();

  // The ETag the store gives `bytes` when none is set.
  static std::string etag_of(std::string_view bytes);
  // The Content-MD5 value of `bytes`: Base64 of their MD5 digest (computed apart from the
  // core's own digest code).
  static std::string content_md5_of(std::string_view bytes);

 private:
  void serve_get(const std::string& key, const httplib::Request& req, httplib::Response& res);
  bool serve_script(const std::string& key, const httplib::Request& req, httplib::Response& res);
  // Called as a PUT body of `key` arrives: blocks while that upload is to be held.
  void pace_upload(const std::string& key, size_t received);

  mutable std::mutex mutex_;
  mutable std::condition_variable held_changed_;
  std::map<std::string, StoredObject> objects_;
  std::map<std::string, std::vector<ScriptedAnswer>> scripts_;
  std::map<std::string, size_t> holds_;  // key → bytes read before holding
  std::map<std::string, size_t> held_;   // key → PUTs of it held now
};

// GET, POST, PUT, PATCH and DELETE on `path` answer 200 with the JSON object {"method",
// "target", "headers": {lower-case name: value}, "body"}.
void install_echo(httplib::Server& server, const std::string& path = "/echo");
// The value of a header in such an answer, when the request had it.
std::optional<std::string> echoed_header(const nlohmann::json& echo, const std::string& name);

// GET `path` answers `body` in chunked transfer encoding (no Content-Length), in pieces of
// `piece_size` bytes.
void install_chunked_body(httplib::Server& server, const std::string& path, std::string body,
                          size_t piece_size = 100000);

// GET {prefix}N answers 302 to {prefix}N-1, and {prefix}0 200 with the text "landed": a
// chain of N redirects.
void install_redirect_chain(httplib::Server& server, const std::string& prefix = "/hop/");

}  // namespace velkora::testing
