#include "desktop/media_server.h"

#include <libsoup/soup.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "common/random.h"
#include "context/page_serving.h"
#include "desktop/bridge_protocol.h"
#include "desktop/byte_range.h"
#include "desktop/glib_ptr.h"
#include "desktop/local_file.h"

namespace velkora::desktop {
namespace {

constexpr size_t kChunkSize = 256 * 1024;

// Compares without stopping at the first difference, so the time taken says nothing about
// how much of a guessed token was right.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The rest of a local file still to be written for one response.
struct FileBody {
  std::shared_ptr<LocalFile> file;
  uint64_t next = 0;
  uint64_t remaining = 0;
};

void append_next_chunk(SoupServerMessage* msg, FileBody* body) {
  SoupMessageBody* out = soup_server_message_get_response_body(msg);
  if (body->remaining == 0) {
    soup_message_body_complete(out);
    return;
  }
  const size_t want = body->remaining < kChunkSize ? size_t(body->remaining) : kChunkSize;
  auto* buffer = static_cast<char*>(g_malloc(want));
  size_t got = 0;
  try {
    got = body->file->read_at(body->next, buffer, want);
  } catch (const std::exception&) {
    got = 0;
  }
  if (got == 0) {
    // The file shrank or failed under us: end the body short; the client sees a truncated
    // response rather than a hang.
    g_free(buffer);
    body->remaining = 0;
    soup_message_body_complete(out);
    return;
  }
  body->next += got;
  body->remaining -= got;
  soup_message_body_append_take(out, reinterpret_cast<guchar*>(buffer), got);
}

void set_common_headers(SoupServerMessage* msg, const std::string& content_type) {
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  // Media elements of the page with a crossorigin attribute need this to play.
  const char* origin =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
  if (origin != nullptr && kPageOrigin == origin) {
    soup_message_headers_replace(h, "Access-Control-Allow-Origin", origin);
    soup_message_headers_replace(h, "Vary", "Origin");
  }
}

void respond_text(SoupServerMessage* msg, guint status, const char* text) {
  set_common_headers(msg, "text/plain; charset=utf-8");
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text,
                                   strlen(text));
}

// Sets status and range headers; false when the range cannot be satisfied (already answered).
bool start_ranged(SoupServerMessage* msg, const RangeDecision& range, uint64_t size) {
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Accept-Ranges", "bytes");
  if (range.kind == RangeDecision::Kind::Unsatisfiable) {
    soup_message_headers_replace(h, "Content-Range", content_range(range, size).c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
    soup_message_body_complete(soup_server_message_get_response_body(msg));
    return false;
  }
  if (range.kind == RangeDecision::Kind::Partial) {
    soup_message_headers_replace(h, "Content-Range", content_range(range, size).c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
  } else {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  soup_message_headers_set_content_length(h, static_cast<goffset>(range.length));
  return true;
}

std::optional<std::string_view> request_range(SoupServerMessage* msg) {
  const char* r =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range");
  if (r == nullptr)
    return std::nullopt;
  return std::string_view(r);
}

bool is_head(SoupServerMessage* msg) {
  return soup_server_message_get_method(msg) == SOUP_METHOD_HEAD;
}

void respond_file(SoupServerMessage* msg, std::shared_ptr<LocalFile> file,
                  const std::string& content_type) {
  set_common_headers(msg, content_type);
  const uint64_t size = file->size();
  const RangeDecision range = decide_range(request_range(msg), size);
  if (!start_ranged(msg, range, size))
    return;
  SoupMessageBody* out = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(out, FALSE);
  if (is_head(msg) || range.length == 0) {
    soup_message_body_complete(out);
    return;
  }
  auto* body = new FileBody{std::move(file), range.start, range.length};
  g_object_set_data_full(G_OBJECT(msg), "velkora-file-body", body,
                         [](gpointer p) { delete static_cast<FileBody*>(p); });
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
                     append_next_chunk(m, static_cast<FileBody*>(data));
                   }),
                   body);
  append_next_chunk(msg, body);
}

void respond_memory(SoupServerMessage* msg, std::string bytes, const std::string& content_type) {
  set_common_headers(msg, content_type);
  const uint64_t size = bytes.size();
  const RangeDecision range = decide_range(request_range(msg), size);
  if (!start_ranged(msg, range, size))
    return;
  SoupMessageBody* out = soup_server_message_get_response_body(msg);
  if (!is_head(msg) && range.length > 0) {
    auto* owned = new std::string(std::move(bytes));
    GBytesPtr whole(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned));
    GBytesPtr part(g_bytes_new_from_bytes(whole.get(), range.start, range.length));
    soup_message_body_append_bytes(out, part.get());
  }
  soup_message_body_complete(out);
}

// A handler's streamed body, a piece at a time, each once the one before is written.
void append_next_piece(SoupServerMessage* msg, StreamedBody* body) {
  auto* buffer = static_cast<char*>(g_malloc(kChunkSize));
  size_t got = 0;
  try {
    got = body->read ? body->read(buffer, kChunkSize) : 0;
  } catch (const std::exception&) {
    got = 0;  // ends the body short, as for a file that fails
  }
  SoupMessageBody* out = soup_server_message_get_response_body(msg);
  if (got == 0) {
    g_free(buffer);
    body->read = nullptr;
    soup_message_body_complete(out);
    return;
  }
  soup_message_body_append_take(out, reinterpret_cast<guchar*>(buffer), got);
}

void respond_streamed(SoupServerMessage* msg, StreamedBody body) {
  SoupMessageBody* out = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(out, FALSE);
  if (is_head(msg) || body.length == 0) {
    soup_message_body_complete(out);
    return;
  }
  auto* owned = new StreamedBody(std::move(body));
  g_object_set_data_full(G_OBJECT(msg), "velkora-streamed-body", owned,
                         [](gpointer p) { delete static_cast<StreamedBody*>(p); });
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
                     append_next_piece(m, static_cast<StreamedBody*>(data));
                   }),
                   owned);
  append_next_piece(msg, owned);
}

}  // namespace

struct MediaServer::Impl {
  const context::PageFileTable& page_files;
  StoreHandler store;
  std::string token;
  uint16_t port = 0;
  std::string host;  // "127.0.0.1:<port>"
  std::thread thread;
  GMainLoop* loop = nullptr;  // owned by the server thread

  void handle(SoupServerMessage* msg, std::string_view path) {
    const char* method = soup_server_message_get_method(msg);
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                   "GET, HEAD");
      respond_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
      return;
    }
    const char* request_host =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
    if (request_host == nullptr || host != request_host) {
      respond_text(msg, SOUP_STATUS_BAD_REQUEST, "unknown host");
      return;
    }
    // "/<kind>/<token>/<rest>"
    if (!path.starts_with('/'))
      return respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    path.remove_prefix(1);
    const size_t kind_end = path.find('/');
    if (kind_end == std::string_view::npos) {
      return respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    }
    const std::string_view kind = path.substr(0, kind_end);
    path.remove_prefix(kind_end + 1);
    const size_t token_end = path.find('/');
    if (token_end == std::string_view::npos || !same_token(path.substr(0, token_end), token)) {
      return respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    }
    const std::string_view rest = path.substr(token_end + 1);
    if (kind == "asset")
      return serve_asset(msg, rest);
    if (kind == "page")
      return serve_page(msg, rest);
    if (kind == "velkora")
      return serve_store(msg, rest);
    respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
  }

  void serve_asset(SoupServerMessage* msg, std::string_view rest) {
    const auto file_path = percent_decode(rest);
    if (!file_path || !file_path->starts_with('/')) {
      return respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    }
    std::string error;
    auto file = LocalFile::open(*file_path, &error);
    if (!file)
      return respond_text(msg, SOUP_STATUS_NOT_FOUND, error.c_str());
    respond_file(msg, std::move(file), context::content_type_for_path(*file_path));
  }

  void serve_page(SoupServerMessage* msg, std::string_view rest) {
    const auto decoded = percent_decode(rest);
    const context::PageFile* file = decoded ? page_files.find("/" + *decoded) : nullptr;
    if (file == nullptr)
      return respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    try {
      respond_memory(msg, context::brotli_decompress(file->brotli),
                     context::content_type_for_path(file->path));
    } catch (const std::exception& e) {
      respond_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, e.what());
    }
  }

  void serve_store(SoupServerMessage* msg, std::string_view rest) {
    if (!store)
      return respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    UriSchemeRequest request;
    request.method = soup_server_message_get_method(msg);
    request.path = "/" + std::string(rest);
    request.uri = "velkora://localhost" + request.path;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      request.headers.emplace_back(name, value);
    }
    UriSchemeResponse response;
    try {
      response = store(request);
    } catch (const std::exception& e) {
      return respond_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, e.what());
    }
    std::string content_type = "application/octet-stream";
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    for (const auto& [key, val] : response.headers) {
      if (g_ascii_strcasecmp(key.c_str(), "Content-Type") == 0) {
        content_type = val;
      } else {
        soup_message_headers_replace(h, key.c_str(), val.c_str());
      }
    }
    set_common_headers(msg, content_type);
    soup_server_message_set_status(msg, static_cast<guint>(response.status), nullptr);
    if (response.streamed) {
      soup_message_headers_set_content_length(h, static_cast<goffset>(response.streamed->length));
      return respond_streamed(msg, std::move(*response.streamed));
    }
    SoupMessageBody* out = soup_server_message_get_response_body(msg);
    soup_message_headers_set_content_length(h, static_cast<goffset>(response.body.size()));
    if (!is_head(msg) && !response.body.empty()) {
      soup_message_body_append(out, SOUP_MEMORY_COPY, response.body.data(), response.body.size());
    }
    soup_message_body_complete(out);
  }

  void serve_forever(std::promise<void>& started) {
    GMainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    GRef<SoupServer> server = adopt_ref(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr)));
    soup_server_add_handler(
        server.get(), nullptr,
        +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
          static_cast<Impl*>(self)->handle(msg, path != nullptr ? path : "");
        },
        this, nullptr);
    GError* raw_error = nullptr;
    if (!soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &raw_error)) {
      GErrorPtr error(raw_error);
      g_main_context_pop_thread_default(context.get());
      started.set_exception(std::make_exception_ptr(
          std::runtime_error(std::string("media server: ") + error->message)));
      return;
    }
    GSList* uris = soup_server_get_uris(server.get());
    port =
        uris != nullptr ? static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    host = "127.0.0.1:" + std::to_string(port);
    GMainLoopPtr main_loop(g_main_loop_new(context.get(), FALSE));
    loop = main_loop.get();
    // Report the start from inside the running loop: a quit asked for before the loop runs
    // would be forgotten when it starts.
    GSourcePtr running(g_idle_source_new());
    g_source_set_callback(
        running.get(),
        [](gpointer promise) -> gboolean {
          static_cast<std::promise<void>*>(promise)->set_value();
          return G_SOURCE_REMOVE;
        },
        &started, nullptr);
    g_source_attach(running.get(), context.get());
    g_main_loop_run(main_loop.get());
    soup_server_disconnect(server.get());
    g_main_context_pop_thread_default(context.get());
  }
};

MediaServer::MediaServer(const context::PageFileTable& page_files, StoreHandler store)
    : impl_(new Impl{page_files, std::move(store), {}, 0, {}, {}, nullptr}),
      token_(random_hex(16)) {
  impl_->token = token_;
}

MediaServer::~MediaServer() {
  if (impl_->thread.joinable()) {
    if (impl_->loop != nullptr)
      g_main_loop_quit(impl_->loop);
    impl_->thread.join();
  }
}

void MediaServer::start() {
  std::promise<void> started;
  auto ready = started.get_future();
  impl_->thread = std::thread([this, &started] { impl_->serve_forever(started); });
  try {
    ready.get();
  } catch (...) {
    impl_->thread.join();
    throw;
  }
}

std::string MediaServer::origin() const {
  return "http://" + impl_->host;
}

}  // namespace velkora::desktop
