#include "pdf/engine_streams/stream_stop.h"

#include <mupdf/fitz.h>

namespace papyrel::pdf::engine_streams {

namespace {

thread_local const std::atomic<bool>* t_stop = nullptr;

// A stream as the engine knows it, followed by the refill function it was made with.
struct WatchedStream {
  fz_stream stream;  // first: the engine sees only this
  fz_stream_next_fn* next;
};

int watched_next(fz_context* ctx, fz_stream* stm, std::size_t max) {
  if (thread_stopped()) fz_throw(ctx, FZ_ERROR_ABORT, "page past its work limit");
  return reinterpret_cast<WatchedStream*>(stm)->next(ctx, stm, max);
}

}  // namespace

const std::atomic<bool>* set_thread_stop(const std::atomic<bool>* stop) noexcept {
  const std::atomic<bool>* previous = t_stop;
  t_stop = stop;
  return previous;
}

bool thread_stopped() noexcept { return t_stop != nullptr && t_stop->load(std::memory_order_relaxed); }

}  // namespace papyrel::pdf::engine_streams

// The engine's stream constructor, as the linker hands it every call from the engine and from this
// program (--wrap=fz_new_stream): the same stream, made one refill function larger. It creates no
// C++ object inside the engine's error block; a failed allocation drops the state as the engine's
// own constructor does.
extern "C" fz_stream* __wrap_fz_new_stream(fz_context* ctx, void* state, fz_stream_next_fn* next,
                                          fz_stream_drop_fn* drop) {
  using papyrel::pdf::engine_streams::WatchedStream;
  WatchedStream* watched = nullptr;
  fz_var(watched);
  fz_try(ctx) { watched = fz_malloc_struct(ctx, WatchedStream); }
  fz_catch(ctx) {
    if (drop != nullptr) drop(ctx, state);
    fz_rethrow(ctx);
  }
  watched->stream.refs = 1;
  watched->stream.state = state;
  watched->stream.next = papyrel::pdf::engine_streams::watched_next;
  watched->stream.drop = drop;
  watched->next = next;
  return &watched->stream;
}
