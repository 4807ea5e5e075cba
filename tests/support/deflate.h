// Compressing test inputs with zlib piece by piece, so that an input far larger than memory (the
// zeros of a decompression bomb) is never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <zlib.h>

namespace papyrel::testing {

enum class DeflateFormat {
  zlib,  // with the zlib header and checksum, as PDF FlateDecode streams carry it
  raw,   // bare deflate data, as ZIP entries carry it
  gzip,  // with the gzip header and trailer, as HTTP's gzip coding carries it
};

class Deflater {
 public:
  Deflater(int level, DeflateFormat format = DeflateFormat::zlib);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `data`; `finish` ends the stream after it.
  void feed(std::string_view data, bool finish = false);
  // The compressed bytes so far.
  const std::string& out() const { return out_; }
  // The compressed bytes not taken before, for a stream sent while it is made.
  std::string take() { return std::exchange(out_, {}); }

 private:
  z_stream z_{};
  std::string out_;
};

// `count` zero bytes compressed, fed a megabyte at a time.
std::string deflate_zeros(std::uint64_t count, int level, DeflateFormat format = DeflateFormat::zlib);

}  // namespace papyrel::testing
