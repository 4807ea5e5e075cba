// Request decoding of `papyrel serve`: the line reader over a pipe and the JSON decoder.
#include <unistd.h>

#include "kernel/serve_lines.h"
#include "fuzz_targets.h"

namespace papyrel::fuzz {

int fuzz_serve_line(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  (void)kernel::decode_request_line(text);
  // The same bytes as a stream of lines, through a small line limit so that the too-long path runs.
  int fds[2];
  if (size <= 60000 && ::pipe(fds) == 0) {
    const ssize_t written = ::write(fds[1], data, size);
    ::close(fds[1]);
    if (written == static_cast<ssize_t>(size)) {
      kernel::RequestLineReader reader(fds[0], 256);
      for (int lines = 0; lines < 100000; ++lines) {
        auto line = reader.next();
        if (line.kind == kernel::RequestLineReader::Line::Kind::End) break;
        if (line.kind == kernel::RequestLineReader::Line::Kind::Text) (void)kernel::decode_request_line(line.text);
      }
    }
    ::close(fds[0]);
  }
  return 0;
}

}  // namespace papyrel::fuzz
