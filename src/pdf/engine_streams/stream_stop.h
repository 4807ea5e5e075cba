// A stop for every stream the native engine reads on a thread: its decoders (Flate, LZW,
// RunLength, ASCII85, ASCIIHex, CCITT fax, DCT, JBIG2 and the rest) and the file itself. The engine
// polls its abort record only between operators of a content stream, and a decoder may feed it
// gigabytes from a few kilobytes before the next operator comes (a stream of blanks, one endless
// token): such a page would hold the engine for minutes. Every stream the engine makes is made
// through here (the program is linked so that the engine's own stream constructor leads here), and
// each time one refills its buffer it looks at the calling thread's stop; once that is set it
// raises the engine's abort error, which ends the page's run.
//
// This part is linked into every program that links the PDF module, whatever that program uses.
#pragma once

#include <atomic>

namespace papyrel::pdf::engine_streams {

// Makes `*stop` the stop of every engine stream read on the calling thread (null: none) and
// returns the one it replaces.
const std::atomic<bool>* set_thread_stop(const std::atomic<bool>* stop) noexcept;

// Whether the calling thread's stop is set.
bool thread_stopped() noexcept;

}  // namespace papyrel::pdf::engine_streams
