#include "desktop/streamed_body_stream.h"

#include <exception>

G_BEGIN_DECLS
#define VELKORA_TYPE_STREAMED_BODY_STREAM (velkora_streamed_body_stream_get_type())
G_DECLARE_FINAL_TYPE(VelkoraStreamedBodyStream, velkora_streamed_body_stream, VELKORA,
                     STREAMED_BODY_STREAM, GInputStream)
G_END_DECLS

struct _VelkoraStreamedBodyStream {
  GInputStream parent_instance;
  velkora::StreamedBody* body;
};

G_DEFINE_TYPE(VelkoraStreamedBodyStream, velkora_streamed_body_stream, G_TYPE_INPUT_STREAM)

static gssize velkora_streamed_body_stream_read(GInputStream* stream, void* buffer, gsize count,
                                                GCancellable*, GError** error) {
  velkora::StreamedBody* body = VELKORA_STREAMED_BODY_STREAM(stream)->body;
  if (!body->read)
    return 0;
  try {
    return static_cast<gssize>(body->read(static_cast<char*>(buffer), count));
  } catch (const std::exception& e) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    return -1;
  }
}

static gboolean velkora_streamed_body_stream_close(GInputStream* stream, GCancellable*, GError**) {
  // Lets the producer's resources (an open file) go as soon as the consumer is done.
  VELKORA_STREAMED_BODY_STREAM(stream)->body->read = nullptr;
  return TRUE;
}

static void velkora_streamed_body_stream_finalize(GObject* object) {
  delete VELKORA_STREAMED_BODY_STREAM(object)->body;
  G_OBJECT_CLASS(velkora_streamed_body_stream_parent_class)->finalize(object);
}

static void velkora_streamed_body_stream_class_init(VelkoraStreamedBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = velkora_streamed_body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = velkora_streamed_body_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = velkora_streamed_body_stream_close;
}

static void velkora_streamed_body_stream_init(VelkoraStreamedBodyStream* self) {
  self->body = new velkora::StreamedBody();
}

namespace velkora::desktop {

GInputStream* new_streamed_body_stream(StreamedBody body) {
  auto* stream =
      VELKORA_STREAMED_BODY_STREAM(g_object_new(VELKORA_TYPE_STREAMED_BODY_STREAM, nullptr));
  *stream->body = std::move(body);
  return G_INPUT_STREAM(stream);
}

}  // namespace velkora::desktop
