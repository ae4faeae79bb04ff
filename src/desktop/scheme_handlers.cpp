/*
 * Registers the application's URI schemes with WebKit and answers their requests: page files,
 * bridge commands, local files and the schemes that the core brings along. Page requests are
 * answered on the spot. Local files are opened, and core handlers run, on a worker, which then
 * posts the result back to the main loop; a command's answer may arrive on another thread and is
 * posted the same way. Each answer ends in `finish`, which hands status, headers and body stream
 * to WebKit. WebKit's callbacks and the tasks hold plain pointers to the Native object, so it has
 * to outlive both.
 */
#include "desktop/scheme_handlers.h"

#include "context/page_serving.h"
#include "desktop/bridge_protocol.h"
#include "desktop/byte_range.h"
#include "desktop/command_router.h"
#include "desktop/file_range_stream.h"
#include "desktop/glib_ptr.h"
#include "desktop/local_file.h"
#include "desktop/media_server.h"
#include "desktop/native_handles.h"
#include "desktop/streamed_body_stream.h"
#include "shell/task_pool.h"

namespace velkora::desktop {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The string moves to the heap and is freed with the last reference to the GBytes, so the body is
// not copied and stays valid while WebKit reads it after this call. The data pointer is taken
// after the move, since a short string keeps its characters inside the object itself.
GRef<GInputStream> stream_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
  return adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
}

GRef<GInputStream> stream_of(Bytes data) {
  // Same ownership as for text: the stream keeps the buffer alive through the GBytes and the free
  // function deletes it.
  auto* owned = new Bytes(std::move(data));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, owned));
  return adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
}

// Finishes a scheme request. Every header, Content-Type included, goes into the one header
// map: this WebKit ignores a separately set content type once headers are set.
void finish(WebKitURISchemeRequest* request, guint status, const Headers& headers,
            const GRef<GInputStream>& body, gint64 length) {
  SoupHeadersPtr map(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  for (const auto& [name, value] : headers) {
    // Appending keeps headers that occur more than once, where replacing would leave only the last
    // one.
    soup_message_headers_append(map.get(), name.c_str(), value.c_str());
  }
  auto response = adopt_ref(webkit_uri_scheme_response_new(body.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  // WebKit takes ownership of the header map, so it is released here; otherwise it would be freed
  // twice.
  webkit_uri_scheme_response_set_http_headers(response.get(), map.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_text(WebKitURISchemeRequest* request, guint status, std::string text,
                 Headers headers = {}) {
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  headers.emplace_back("Cache-Control", "no-store");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The length is read before the text is moved: arguments are evaluated in no fixed order, so
  // reading it within the call could see an emptied string. The other answers below take their
  // length first for the same reason.
  const auto length = static_cast<gint64>(text.size());
  finish(request, status, headers, stream_of(std::move(text)), length);
}

// The allowed origin is the fixed one of the page and not an echo of the request, so a script of
// another origin cannot read the answer.
Headers cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kPageOrigin)}, {"Vary", "Origin"}};
}

// Answers a CORS preflight of the page.
void finish_preflight(WebKitURISchemeRequest* request, const char* methods, const char* headers) {
  Headers answer = cors_headers();
  answer.emplace_back("Access-Control-Allow-Methods", methods);
  answer.emplace_back("Access-Control-Allow-Headers", headers);
  // The browser may reuse this answer for 600 seconds, ten minutes, before it asks again.
  answer.emplace_back("Access-Control-Max-Age", "600");
  finish_text(request, 204, "", answer);
}

// The view points into the request's own headers and is valid only while the request lives; code
// that hands the value to a worker has to copy it. A missing header gives nullopt, an empty one an
// empty view.
std::optional<std::string_view> request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
  if (value == nullptr)
    return std::nullopt;
  return std::string_view(value);
}

std::string request_method(WebKitURISchemeRequest* request) {
  const char* m = webkit_uri_scheme_request_get_http_method(request);
  return m != nullptr ? m : "GET";
}

std::string read_body(WebKitURISchemeRequest* request) {
  auto stream = adopt_ref(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  if (!stream)
    return body;
  char buffer[64 * 1024];
  // read_all returns fewer bytes than asked only at the end of the stream or on an error, so a
  // short read ends the loop. A body of 100 KiB takes two reads, 64 and 36 KiB; one of exactly 64
  // KiB needs a second read that yields nothing. The read blocks the calling thread.
  for (;;) {
    gsize got = 0;
    GError* raw = nullptr;
    const gboolean ok =
        g_input_stream_read_all(stream.get(), buffer, sizeof buffer, &got, nullptr, &raw);
    GErrorPtr error(raw);
    body.append(buffer, got);
    if (!ok || got < sizeof buffer)
      break;
  }
  return body;
}

// A page on the scheme is a secure context (WebCodecs and crypto.subtle need one), and the
// scheme may be fetched across origins under CORS (the page on "app" calls "ipc").
void secure(WebKitWebContext* ctx, std::string_view scheme) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  const std::string s(scheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
}

}  // namespace

// The state behind SchemeHandlers. Its address is given to WebKit as callback data, so it lives on
// the heap and must not move.
struct SchemeHandlers::Native {
  // A scheme of the core with its handler, kept for the life of the web context.
  struct CoreScheme {
    // Not owned; it leads the C callback back to the object that finishes the request.
    Native* handlers;
    UriSchemeHandler handler;
  };

  explicit Native(Parts parts) : parts(std::move(parts)) {}

  void register_schemes(const std::vector<std::pair<std::string, UriSchemeHandler>>& core);

  // The member function is a template argument and not a captured value, because WebKit takes a
  // plain C function pointer and only a lambda without captures converts to one. The object
  // travels as user data, with no destroy function since WebKit does not own it.
  template <void (Native::*handle)(WebKitURISchemeRequest*)>
  void add(WebKitWebContext* ctx, std::string_view scheme) {
    secure(ctx, scheme);
    webkit_web_context_register_uri_scheme(
        ctx, std::string(scheme).c_str(),
        +[](WebKitURISchemeRequest* r, gpointer self) { (static_cast<Native*>(self)->*handle)(r); },
        this, nullptr);
  }

  void handle_page_request(WebKitURISchemeRequest* request);
  void handle_ipc_request(WebKitURISchemeRequest* request);
  void handle_asset_request(WebKitURISchemeRequest* request);
  void handle_core_scheme_request(const UriSchemeHandler& handler, WebKitURISchemeRequest* request);
  // Static, because the closure posted back from the worker carries all that it needs and does not
  // capture `this`.
  static void finish_asset(WebKitURISchemeRequest* request, const std::string& path,
                           const std::string& method,
                           const std::optional<std::string>& range_header,
                           std::shared_ptr<LocalFile> file, const std::string& error);

  // Used from the main loop and from workers: tasks call `loop.post` and `command_context` on it
  // from their own thread.
  Parts parts;
};

SchemeHandlers::SchemeHandlers(Parts parts) : native_(std::make_unique<Native>(std::move(parts))) {}

SchemeHandlers::~SchemeHandlers() = default;

void SchemeHandlers::register_schemes(
    const std::vector<std::pair<std::string, UriSchemeHandler>>& core) {
  native_->register_schemes(core);
}

void SchemeHandlers::Native::register_schemes(
    const std::vector<std::pair<std::string, UriSchemeHandler>>& core) {
  WebKitWebContext* ctx = web_context_of(parts.windows);
  add<&Native::handle_page_request>(ctx, kPageScheme);
  add<&Native::handle_ipc_request>(ctx, kIpcScheme);
  if (parts.context.config.asset_protocol.enabled)
    add<&Native::handle_asset_request>(ctx, kAssetScheme);
  // These schemes share one callback, so each registration gets a heap object that pairs its
  // handler with this object. The handler is copied into it, so `core` need not outlive the call,
  // and WebKit runs the deleter when it drops the registration.
  for (const auto& [scheme, handler] : core) {
    secure(ctx, scheme);
    webkit_web_context_register_uri_scheme(
        ctx, scheme.c_str(),
        +[](WebKitURISchemeRequest* r, gpointer data) {
          auto* scheme = static_cast<CoreScheme*>(data);
          scheme->handlers->handle_core_scheme_request(scheme->handler, r);
        },
        new CoreScheme{this, handler},
        [](gpointer data) { delete static_cast<CoreScheme*>(data); });
  }
}

void SchemeHandlers::Native::handle_page_request(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  // A request without a path counts as "/"; a path that does not decode is answered with 400
  // before any lookup.
  const auto path = percent_decode(raw != nullptr ? raw : "/");
  if (!path)
    return finish_text(request, 400, "bad path");
  // The caller is WebKit's C code, which an exception must not pass through, so a failure becomes
  // a 500 with its text.
  try {
    const context::AppContext& context = parts.context;
    context::PageResponse page =
        context::serve_page_file(*context.page_files, *path, context.config.content_security_policy,
                                 {parts.media_server.origin()});
    Headers headers{{"Content-Type", page.content_type},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Cache-Control", "no-store"}};
    // An empty policy leaves the header out instead of sending one without a value.
    if (!page.content_security_policy.empty()) {
      headers.emplace_back("Content-Security-Policy", page.content_security_policy);
    }
    const auto length = static_cast<gint64>(page.body.size());
    finish(request, 200, headers, stream_of(std::move(page.body)), length);
  } catch (const std::exception& e) {
    finish_text(request, 500, e.what());
  }
}

void SchemeHandlers::Native::handle_ipc_request(WebKitURISchemeRequest* raw_request) {
  // The answer may come long after this handler has returned, so the request needs a reference of
  // its own until then.
  GRef<WebKitURISchemeRequest> request = retain_ref(raw_request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw_request);
  const std::optional<std::string> window =
      view != nullptr ? window_label_of(parts.windows, view) : std::nullopt;
  const char* view_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // The caller must be a view in one of our windows, and both the address it shows and the Origin
  // header must pass. This comes before the method is looked at, so a preflight from elsewhere is
  // refused too, and the 403 carries no CORS headers. A view without an address is judged by an
  // empty one.
  if (!window || !bridge_caller_allowed(view_uri != nullptr ? view_uri : "",
                                        request_header(raw_request, "Origin"))) {
    return finish_text(raw_request, 403,
                       "ipc request refused: it does not come from the application's page");
  }
  const std::string method = request_method(raw_request);
  if (method == "OPTIONS")
    return finish_preflight(raw_request, "POST", "Content-Type");
  if (method != "POST")
    return finish_text(raw_request, 405, "use POST", cors_headers());
  const auto name = command_name_from_path(webkit_uri_scheme_request_get_path(raw_request));
  if (!name)
    return finish_text(raw_request, 400, "bad command name", cors_headers());

  Payload payload =
      read_payload(read_body(raw_request), request_header(raw_request, "Content-Type"));
  // Worked out now, on the main loop, and captured as a plain bool: the header view must not be
  // used once the reply runs elsewhere.
  const bool may_hold = accepts_held_answer(request_header(raw_request, "Accept"));
  // The reply may run on a worker; the request's reference moves on to the main loop with it,
  // so that WebKit's object is released there.
  parts.router.route(
      *name, *window, std::move(payload), [this, request, may_hold](Answer answer) mutable {
        std::string_view content_type = answer_content_type(answer);
        // A large binary answer is left with the media server and the page gets the URL to fetch
        // it from. Turning the kind into Json sends that URL through the text branch below, and
        // the special content type tells the page that the body is an address and not the result.
        // Smaller answers, and callers that did not offer to accept this, get the bytes directly.
        if (may_hold && answer.kind == Answer::Kind::Bytes &&
            answer.bytes.size() >= kHeldAnswerMinBytes) {
          answer.text = parts.media_server.hold_answer(std::move(answer.bytes));
          answer.kind = Answer::Kind::Json;
          content_type = kHeldAnswerContentType;
        }
        auto respond = [request = std::move(request), content_type,
                        answer = std::move(answer)]() mutable {
          Headers headers = cors_headers();
          headers.emplace_back("Content-Type", std::string(content_type));
          headers.emplace_back("Cache-Control", "no-store");
          headers.emplace_back("X-Content-Type-Options", "nosniff");
          const auto status = static_cast<guint>(answer_status(answer));
          if (answer.kind == Answer::Kind::Bytes) {
            const auto length = static_cast<gint64>(answer.bytes.size());
            finish(request.get(), status, headers, stream_of(std::move(answer.bytes)), length);
          } else {
            const auto length = static_cast<gint64>(answer.text.size());
            finish(request.get(), status, headers, stream_of(std::move(answer.text)), length);
          }
        };
        // A reply made on the main loop is finished at once, possibly before `route` has returned;
        // from another thread it has to be posted, since WebKit's objects belong to the main loop.
        if (parts.loop.on_main_thread()) {
          respond();
        } else {
          parts.loop.post(std::move(respond));
        }
      });
}

void SchemeHandlers::Native::handle_asset_request(WebKitURISchemeRequest* raw_request) {
  const std::string method = request_method(raw_request);
  if (method == "OPTIONS")
    return finish_preflight(raw_request, "GET, HEAD", "Range");
  std::string_view raw = webkit_uri_scheme_request_get_path(raw_request);
  // The path is an encoded absolute path behind one slash: "/%2Fhome%2Fa.mp4" loses the first
  // slash and decodes to "/home/a.mp4". "/a.mp4" decodes to the relative "a.mp4" and gets 404, so
  // nothing is resolved against the working directory.
  if (raw.starts_with('/'))
    raw.remove_prefix(1);
  auto path = percent_decode(raw);
  if (!path || !path->starts_with('/'))
    return finish_text(raw_request, 404, "not found", cors_headers());
  // Copied into a string, because the task reads it on another thread after this handler has
  // returned.
  std::optional<std::string> range_header;
  if (const auto header = request_header(raw_request, "Range"))
    range_header = std::string(*header);

  // Opening may wait on the storage (a stale network mount): a worker does it, and the
  // request is finished back here, where its reference is also released.
  auto request = std::make_shared<GRef<WebKitURISchemeRequest>>(retain_ref(raw_request));
  spawn_task([this, request, path = std::move(*path), method, range_header]() mutable {
    std::string error;
    std::shared_ptr<LocalFile> file = LocalFile::open(path, &error);
    // The request pointer is moved and not copied: a copy left in the worker's closure could be
    // the last one and release WebKit's object on that thread.
    parts.loop.post([request = std::move(request), path = std::move(path),
                     method = std::move(method), range_header = std::move(range_header),
                     file = std::move(file), error = std::move(error)]() mutable {
      finish_asset(request->get(), path, method, range_header, std::move(file), error);
    });
  });
}

void SchemeHandlers::Native::finish_asset(WebKitURISchemeRequest* request, const std::string& path,
                                          const std::string& method,
                                          const std::optional<std::string>& range_header,
                                          std::shared_ptr<LocalFile> file,
                                          const std::string& error) {
  if (!file)
    return finish_text(request, 404, error, cors_headers());
  const uint64_t size = file->size();
  // For a file of 1000 bytes, a request for bytes 200-499 means start 200 and length 300 and is
  // answered with 206; a request without a range gets the whole file with 200. An unsatisfiable
  // range ends in 416, with Content-Range telling the page the size.
  const RangeDecision range = decide_range(range_header, size);
  Headers headers = cors_headers();
  // Script on another origin can read these two headers only when they are named here.
  headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
  headers.emplace_back("Accept-Ranges", "bytes");
  if (range.kind == RangeDecision::Kind::Unsatisfiable) {
    headers.emplace_back("Content-Range", content_range(range, size));
    return finish_text(request, 416, "range not satisfiable", headers);
  }
  headers.emplace_back("Content-Type", context::content_type_for_path(path));
  headers.emplace_back("Cache-Control", "no-store");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  guint status = 200;
  if (range.kind == RangeDecision::Kind::Partial) {
    status = 206;
    headers.emplace_back("Content-Range", content_range(range, size));
  }
  // HEAD gets the same status and range headers as GET but a body of length 0, so nothing is read
  // from the file.
  const uint64_t length = method == "HEAD" ? 0 : range.length;
  // WebKit reads a stream that cannot be polled on a thread of its own, so the reads stay off
  // the main loop too.
  auto body = adopt_ref(new_file_range_stream(std::move(file), range.start, length));
  finish(request, status, headers, body, static_cast<gint64>(length));
}

void SchemeHandlers::Native::handle_core_scheme_request(const UriSchemeHandler& handler,
                                                        WebKitURISchemeRequest* raw_request) {
  if (!handler)
    return finish_text(raw_request, 404, "not found");
  UriSchemeRequest in;
  in.method = request_method(raw_request);
  // The page reads these answers across origins, ranges included.
  if (in.method == "OPTIONS")
    return finish_preflight(raw_request, "GET, HEAD", "Range");
  // Address, path and headers are copied into plain strings, so the handler can run on a worker
  // without touching WebKit's request.
  in.uri = webkit_uri_scheme_request_get_uri(raw_request);
  in.path = webkit_uri_scheme_request_get_path(raw_request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw_request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      in.headers.emplace_back(name, value);
  }
  // The handler reads and decrypts files: on a worker, like the asset scheme's opens.
  auto request = std::make_shared<GRef<WebKitURISchemeRequest>>(retain_ref(raw_request));
  spawn_task([this, request, handler, in = std::move(in)]() mutable {
    // Stays empty when the handler throws, which is how the main loop tells a failure, answered
    // with 500, from a response. An exception must not leave the task, so only its text crosses
    // threads.
    std::optional<UriSchemeResponse> out;
    std::string error;
    try {
      // Made inside the task, so the context is built on the worker for this one call.
      CommandContext ctx = parts.command_context();
      out = handler(in, ctx);
    } catch (const std::exception& e) {
      error = e.what();
    }
    parts.loop.post(
        [request = std::move(request), out = std::move(out), error = std::move(error)]() mutable {
          if (!out)
            return finish_text(request->get(), 500, error);
          Headers headers = cors_headers();
          headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
          headers.insert(headers.end(), out->headers.begin(), out->headers.end());
          // A streamed response takes precedence and `body` is then ignored. Its length is read
          // first, because the next line moves the streamed part into the stream that WebKit reads
          // from.
          if (out->streamed) {
            const auto length = static_cast<gint64>(out->streamed->length);
            auto body = adopt_ref(new_streamed_body_stream(std::move(*out->streamed)));
            return finish(request->get(), static_cast<guint>(out->status), headers, body, length);
          }
          const auto length = static_cast<gint64>(out->body.size());
          finish(request->get(), static_cast<guint>(out->status), headers,
                 stream_of(std::move(out->body)), length);
        });
  });
}

}  // namespace velkora::desktop
