/*
 * Wraps part of a LocalFile as a GInputStream. new_file_range_stream() creates the object and
 * fills in its range; each read then advances the position and lowers the remaining count until
 * that reaches zero. The C++ state sits behind a pointer in the C instance, created in init and
 * deleted in finalize.
 */
#include "desktop/file_range_stream.h"

#include <exception>

namespace velkora::desktop {
namespace {

// The next offset to read and the bytes still owed; a read moves both by the same amount.
struct RangeState {
  std::shared_ptr<LocalFile> file;
  uint64_t next = 0;
  uint64_t remaining = 0;
};

}  // namespace
}  // namespace velkora::desktop

G_BEGIN_DECLS
#define VELKORA_TYPE_FILE_RANGE_STREAM (velkora_file_range_stream_get_type())
G_DECLARE_FINAL_TYPE(VelkoraFileRangeStream, velkora_file_range_stream, VELKORA, FILE_RANGE_STREAM,
                     GInputStream)
G_END_DECLS

struct _VelkoraFileRangeStream {
  GInputStream parent_instance;
  velkora::desktop::RangeState* state;
};

G_DEFINE_TYPE(VelkoraFileRangeStream, velkora_file_range_stream, G_TYPE_INPUT_STREAM)

static gssize velkora_file_range_stream_read(GInputStream* stream, void* buffer, gsize count,
                                             GCancellable*, GError** error) {
  auto* state = VELKORA_FILE_RANGE_STREAM(stream)->state;
  // Zero tells the consumer that the stream has ended.
  if (state->remaining == 0)
    return 0;
  // Never reads past the range: with 100 bytes remaining and a buffer of 65536, it asks for 100.
  const gsize want = count < state->remaining ? count : static_cast<gsize>(state->remaining);
  try {
    const size_t got = state->file->read_at(state->next, buffer, want);
    state->next += got;
    // A read of no bytes means the file ended before the range did; the stream then ends too.
    state->remaining = got == 0 ? 0 : state->remaining - got;
    // May be less than asked for; the consumer reads again for the rest.
    return static_cast<gssize>(got);
  } catch (const std::exception& e) {
    // The caller is C code, which an exception must not cross, so it becomes a GError and -1.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    return -1;
  }
}

static gboolean velkora_file_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* state = VELKORA_FILE_RANGE_STREAM(stream)->state;
  // Lets go of the file at close, even if the stream object lives on. The zero count keeps a read
  // from touching the empty pointer.
  state->file.reset();
  state->remaining = 0;
  return TRUE;
}

static void velkora_file_range_stream_finalize(GObject* object) {
  // GInputStream closes itself during dispose, which comes before finalize, so the close function
  // still finds this state.
  delete VELKORA_FILE_RANGE_STREAM(object)->state;
  G_OBJECT_CLASS(velkora_file_range_stream_parent_class)->finalize(object);
}

static void velkora_file_range_stream_class_init(VelkoraFileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = velkora_file_range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = velkora_file_range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = velkora_file_range_stream_close;
}

static void velkora_file_range_stream_init(VelkoraFileRangeStream* self) {
  // GObject hands out zeroed memory without running C++ constructors, so the shared_ptr must live
  // in an object made with new.
  self->state = new velkora::desktop::RangeState();
}

namespace velkora::desktop {

GInputStream* new_file_range_stream(std::shared_ptr<LocalFile> file, uint64_t start,
                                    uint64_t length) {
  auto* stream = VELKORA_FILE_RANGE_STREAM(g_object_new(VELKORA_TYPE_FILE_RANGE_STREAM, nullptr));
  stream->state->file = std::move(file);
  stream->state->next = start;
  stream->state->remaining = length;
  return G_INPUT_STREAM(stream);
}

}  // namespace velkora::desktop
