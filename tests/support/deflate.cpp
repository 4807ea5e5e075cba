/*
 * Compresses input in pieces through one zlib stream that lives as long as the object, gathering
 * the output in a string. The stream is complete only once a feed has been told to finish.
 */
#include "support/deflate.h"

#include <algorithm>
#include <stdexcept>

namespace papyrel::testing {

Deflater::Deflater(int level, DeflateFormat format) {
  // zlib reads the format from this number: negative for raw data, 16 added for gzip.
  const int window_bits = format == DeflateFormat::raw ? -15 : format == DeflateFormat::gzip ? 16 + 15 : 15;
  if (deflateInit2(&z_, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
}

Deflater::~Deflater() { deflateEnd(&z_); }

void Deflater::feed(std::string_view data, bool finish) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_.avail_in = static_cast<uInt>(data.size());
  char buffer[1 << 16];
  // A full buffer may mean that more output is waiting, so the loop runs until one is left partly
  // empty.
  do {
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    z_.avail_out = sizeof buffer;
    deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
    out_.append(buffer, sizeof buffer - z_.avail_out);
  } while (z_.avail_out == 0);
}

std::string deflate_zeros(std::uint64_t count, int level, DeflateFormat format) {
  const std::string zeros(std::size_t{1} << 20, '\0');
  Deflater deflater(level, format);
  std::uint64_t left = count;
  // Runs at least once, so that a count of zero still ends the stream properly.
  do {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= take;
    deflater.feed(std::string_view(zeros.data(), take), left == 0);
  } while (left > 0);
  return deflater.out();
}

}  // namespace papyrel::testing
