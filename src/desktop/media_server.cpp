#include "desktop/media_server.h"

#include <libsoup/soup.h>

#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "common/random.h"
#include "context/page_serving.h"
#include "desktop/bridge_protocol.h"
#include "desktop/byte_range.h"
#include "desktop/glib_ptr.h"
#include "desktop/local_file.h"
#include "shell/task_pool.h"

namespace velkora::desktop {
namespace {

constexpr size_t kChunkSize = 256 * 1024;
// How long an answer held for the page waits for its fetch.
constexpr guint kAnswerLifetimeSeconds = 60;

// Reads up to `size` bytes of a body at `offset`; 0 at its end. Called on workers, one call at
// a time per body and in offset order, so a reader that can only go forward is fine.
using BodyReader = std::function<size_t(uint64_t offset, char* out, size_t size)>;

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

GBytes* bytes_taking(Bytes bytes) {
  auto* owned = new Bytes(std::move(bytes));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
}

// The server thread's main context as workers see it: they hand their results back through
// it until the server stops; after that, results are dropped where they are.
class ServerContext {
 public:
  explicit ServerContext(GMainContext* context) : context_(g_main_context_ref(context)) {}

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_)
      return;
    post_to_context(context_.get(), std::move(task));
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  const GMainContextPtr context_;
  std::mutex mutex_;
  bool closed_ = false;
};

// What the server keeps about one request while workers serve it (the message's own data,
// on the server thread only).
struct Exchange {
  bool finished = false;  // the message is done (answered, or its client went away)
  // A body streamed in chunks that workers read one ahead of the writing (a file's bytes, or
  // a handler's body that decrypts as it reads).
  std::shared_ptr<const BodyReader> read;
  uint64_t next_read = 0;  // offset of the next chunk to read
  uint64_t unread = 0;     // bytes not yet asked of a worker
  uint64_t unsent = 0;     // bytes not yet appended to the body
  bool reading = false;    // a worker reads the next chunk
  bool queued = false;     // a chunk is appended and not yet written
  GBytesPtr ready;         // a chunk read while another was being written
};

Exchange& exchange_of(SoupServerMessage* msg) {
  static constexpr const char* kKey = "velkora-exchange";
  if (auto* existing = static_cast<Exchange*>(g_object_get_data(G_OBJECT(msg), kKey)))
    return *existing;
  auto* exchange = new Exchange();
  g_object_set_data_full(G_OBJECT(msg), kKey, exchange,
                         [](gpointer p) { delete static_cast<Exchange*>(p); });
  g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                     static_cast<Exchange*>(data)->finished = true;
                   }),
                   exchange);
  return *exchange;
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

void respond_bytes(SoupServerMessage* msg, GBytes* whole, const std::string& content_type) {
  set_common_headers(msg, content_type);
  const uint64_t size = g_bytes_get_size(whole);
  const RangeDecision range = decide_range(request_range(msg), size);
  if (!start_ranged(msg, range, size))
    return;
  SoupMessageBody* out = soup_server_message_get_response_body(msg);
  if (!is_head(msg) && range.length > 0) {
    GBytesPtr part(g_bytes_new_from_bytes(whole, range.start, range.length));
    soup_message_body_append_bytes(out, part.get());
  }
  soup_message_body_complete(out);
}

// Reads one chunk of a body, on a worker; null when the read fails or finds the end.
GBytes* read_chunk(const BodyReader& read, uint64_t offset, size_t want) {
  auto* buffer = static_cast<char*>(g_malloc(want));
  size_t got = 0;
  try {
    got = read(offset, buffer, want);
  } catch (const std::exception&) {
    got = 0;
  }
  if (got == 0) {
    g_free(buffer);
    return nullptr;
  }
  return g_bytes_new_take(buffer, got);
}

}  // namespace

struct MediaServer::Impl {
  Impl(const context::PageFileTable& page_files, StoreHandler store, std::string token)
      : page_files(page_files), store(std::move(store)), token(std::move(token)) {}

  const context::PageFileTable& page_files;
  const StoreHandler store;
  const std::string token;
  uint16_t port = 0;
  std::string host;            // "127.0.0.1:<port>"
  std::string localhost_host;  // "localhost:<port>"
  std::thread thread;
  GMainLoop* loop = nullptr;  // owned by the server thread
  std::shared_ptr<ServerContext> server_context;

  // Messages that wait for a worker's result, by the id of that work (server thread only).
  uint64_t last_work = 0;
  std::unordered_map<uint64_t, GRef<SoupServerMessage>> awaiting;

  // Answers held for one fetch each (any thread).
  std::mutex answers_mutex;
  std::unordered_map<std::string, GBytesPtr> answers;

  // Runs `work` on a worker and then `done(msg, result)` on the server thread, unless the
  // message has ended meanwhile. Only the work's id and result cross threads.
  template <class Work, class Done>
  void on_worker(SoupServerMessage* msg, Work work, Done done) {
    exchange_of(msg);
    const uint64_t id = ++last_work;
    awaiting.emplace(id, retain_ref(msg));
    spawn_task([this, context = server_context, id, work = std::move(work),
                done = std::move(done)]() mutable {
      auto result = std::make_shared<decltype(work())>(work());
      context->post([this, id, result, done = std::move(done)]() mutable {
        const auto it = awaiting.find(id);
        if (it == awaiting.end())
          return;
        GRef<SoupServerMessage> msg = std::move(it->second);
        awaiting.erase(it);
        if (!exchange_of(msg.get()).finished)
          done(msg.get(), std::move(*result));
      });
    });
  }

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
    if (request_host == nullptr || (host != request_host && localhost_host != request_host)) {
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
    if (kind == "answer")
      return serve_answer(msg, rest);
    respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
  }

  void serve_asset(SoupServerMessage* msg, std::string_view rest) {
    auto file_path = percent_decode(rest);
    if (!file_path || !file_path->starts_with('/')) {
      return respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    }
    struct Opened {
      std::shared_ptr<LocalFile> file;
      std::string error;
    };
    soup_server_message_pause(msg);
    on_worker(
        msg,
        [path = *file_path] {
          Opened opened;
          opened.file = LocalFile::open(path, &opened.error);
          return opened;
        },
        [this, type = context::content_type_for_path(*file_path)](SoupServerMessage* m,
                                                                  Opened opened) {
          soup_server_message_unpause(m);
          if (!opened.file)
            return respond_text(m, SOUP_STATUS_NOT_FOUND, opened.error.c_str());
          respond_file(m, std::move(opened.file), type);
        });
  }

  void respond_file(SoupServerMessage* msg, std::shared_ptr<LocalFile> file,
                    const std::string& content_type) {
    set_common_headers(msg, content_type);
    const uint64_t size = file->size();
    const RangeDecision range = decide_range(request_range(msg), size);
    if (!start_ranged(msg, range, size))
      return;
    stream_body(msg,
                std::make_shared<const BodyReader>(
                    [file = std::move(file)](uint64_t offset, char* out, size_t size) {
                      return file->read_at(offset, out, size);
                    }),
                range.start, range.length);
  }

  // Streams `length` bytes of `read` from `offset` into the body; headers and status are set.
  void stream_body(SoupServerMessage* msg, std::shared_ptr<const BodyReader> read, uint64_t offset,
                   uint64_t length) {
    SoupMessageBody* out = soup_server_message_get_response_body(msg);
    soup_message_body_set_accumulate(out, FALSE);
    if (is_head(msg) || length == 0) {
      soup_message_body_complete(out);
      return;
    }
    Exchange& exchange = exchange_of(msg);
    exchange.read = std::move(read);
    exchange.next_read = offset;
    exchange.unread = length;
    exchange.unsent = length;
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                       static_cast<Impl*>(self)->wrote_chunk(m);
                     }),
                     this);
    read_next_chunk(msg);
  }

  void read_next_chunk(SoupServerMessage* msg) {
    Exchange& exchange = exchange_of(msg);
    if (exchange.reading || exchange.unread == 0)
      return;
    exchange.reading = true;
    const size_t want = exchange.unread < kChunkSize ? size_t(exchange.unread) : kChunkSize;
    const uint64_t offset = exchange.next_read;
    exchange.next_read += want;
    exchange.unread -= want;
    on_worker(
        msg,
        [read = exchange.read, offset, want] { return GBytesPtr(read_chunk(*read, offset, want)); },
        [this](SoupServerMessage* m, GBytesPtr chunk) { chunk_read(m, std::move(chunk)); });
  }

  void chunk_read(SoupServerMessage* msg, GBytesPtr chunk) {
    Exchange& exchange = exchange_of(msg);
    exchange.reading = false;
    if (!chunk) {
      // The body ended early or failed under us: end the body short; the client sees a truncated
      // response rather than a hang.
      exchange.unread = 0;
      exchange.unsent = 0;
      exchange.ready.reset();
      soup_message_body_complete(soup_server_message_get_response_body(msg));
      soup_server_message_unpause(msg);
      return;
    }
    if (exchange.queued) {
      exchange.ready = std::move(chunk);
      return;
    }
    append_chunk(msg, std::move(chunk));
    // The writer stops when it runs out of chunks; this one lets it go on.
    soup_server_message_unpause(msg);
  }

  void append_chunk(SoupServerMessage* msg, GBytesPtr chunk) {
    Exchange& exchange = exchange_of(msg);
    SoupMessageBody* out = soup_server_message_get_response_body(msg);
    const uint64_t size = g_bytes_get_size(chunk.get());
    exchange.unsent -= size < exchange.unsent ? size : exchange.unsent;
    exchange.queued = true;
    soup_message_body_append_bytes(out, chunk.get());
    if (exchange.unsent == 0)
      soup_message_body_complete(out);
    read_next_chunk(msg);
  }

  void wrote_chunk(SoupServerMessage* msg) {
    Exchange& exchange = exchange_of(msg);
    exchange.queued = false;
    if (exchange.ready)
      append_chunk(msg, std::move(exchange.ready));
  }

  void serve_page(SoupServerMessage* msg, std::string_view rest) {
    const auto decoded = percent_decode(rest);
    const context::PageFile* file = decoded ? page_files.find("/" + *decoded) : nullptr;
    if (file == nullptr)
      return respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    try {
      std::string text = context::brotli_decompress(file->brotli);
      auto* owned = new std::string(std::move(text));
      GBytesPtr whole(g_bytes_new_with_free_func(
          owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
          owned));
      respond_bytes(msg, whole.get(), context::content_type_for_path(file->path));
    } catch (const std::exception& e) {
      respond_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, e.what());
    }
  }

  void serve_answer(SoupServerMessage* msg, std::string_view id) {
    GBytesPtr bytes;
    {
      std::lock_guard lock(answers_mutex);
      const auto it = answers.find(std::string(id));
      if (it != answers.end() && !is_head(msg)) {
        bytes = std::move(it->second);
        answers.erase(it);
      }
    }
    if (!bytes)
      return respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    respond_bytes(msg, bytes.get(), "application/octet-stream");
  }

  std::string hold_answer(Bytes data) {
    std::string id = random_hex(16);
    {
      std::lock_guard lock(answers_mutex);
      answers.insert_or_assign(id, GBytesPtr(bytes_taking(std::move(data))));
    }
    // Dropped after a while, fetched or not: a page that went away never asks for it.
    if (server_context)
      server_context->post([this, id] {
        GSourcePtr expiry(g_timeout_source_new_seconds(kAnswerLifetimeSeconds));
        g_source_set_callback(
            expiry.get(),
            [](gpointer data) -> gboolean {
              auto* expired = static_cast<std::pair<Impl*, std::string>*>(data);
              std::lock_guard lock(expired->first->answers_mutex);
              expired->first->answers.erase(expired->second);
              return G_SOURCE_REMOVE;
            },
            new std::pair<Impl*, std::string>(this, id),
            [](gpointer data) { delete static_cast<std::pair<Impl*, std::string>*>(data); });
        g_source_attach(expiry.get(), g_main_context_get_thread_default());
      });
    return "http://" + localhost_host + "/answer/" + token + "/" + id;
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
    struct Outcome {
      UriSchemeResponse response;
      std::optional<std::string> error;
    };
    soup_server_message_pause(msg);
    on_worker(
        msg,
        [store = store, request = std::move(request)] {
          Outcome outcome;
          try {
            outcome.response = store(request);
          } catch (const std::exception& e) {
            outcome.error = e.what();
          }
          return outcome;
        },
        [this](SoupServerMessage* m, Outcome outcome) {
          soup_server_message_unpause(m);
          if (outcome.error)
            return respond_text(m, SOUP_STATUS_INTERNAL_SERVER_ERROR, outcome.error->c_str());
          respond_store(m, std::move(outcome.response));
        });
  }

  void respond_store(SoupServerMessage* msg, UriSchemeResponse response) {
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
      const uint64_t length = response.streamed->length;
      soup_message_headers_set_content_length(h, static_cast<goffset>(length));
      auto read = std::make_shared<const BodyReader>(
          [forward = std::move(response.streamed->read)](uint64_t, char* out, size_t size) {
            return forward ? forward(out, size) : 0;
          });
      return stream_body(msg, std::move(read), 0, length);
    }
    SoupMessageBody* out = soup_server_message_get_response_body(msg);
    soup_message_headers_set_content_length(h, static_cast<goffset>(response.body.size()));
    if (!is_head(msg) && !response.body.empty()) {
      GBytesPtr body(bytes_taking(std::move(response.body)));
      soup_message_body_append_bytes(out, body.get());
    }
    soup_message_body_complete(out);
  }

  void serve_forever(std::promise<void>& started) {
    GMainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    server_context = std::make_shared<ServerContext>(context.get());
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
      server_context->close();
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
    localhost_host = "localhost:" + std::to_string(port);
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
    // Workers still busy drop their results from now on; the messages they served go with
    // the server.
    server_context->close();
    awaiting.clear();
    soup_server_disconnect(server.get());
    g_main_context_pop_thread_default(context.get());
  }
};

MediaServer::MediaServer(const context::PageFileTable& page_files, StoreHandler store)
    : token_(random_hex(16)) {
  impl_ = std::make_unique<Impl>(page_files, std::move(store), token_);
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

std::string MediaServer::hold_answer(Bytes bytes) {
  return impl_->hold_answer(std::move(bytes));
}

}  // namespace velkora::desktop
