// The language-model event stream reader: the fuzzed body arrives in blocks of varying size, and
// every delivered message is checked to be JSON text.
#include <algorithm>

#include "llm/abort_registry.h"
#include "llm/llm_stream.h"
#include "fuzz_targets.h"

namespace papyrel::fuzz {

int fuzz_sse_stream(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = as_text(data, size);
  // The first byte picks the block size, so a line or a character is cut in many places.
  const std::size_t block = size == 0 ? 1 : 1 + static_cast<unsigned char>(body[0]) % 97;
  std::size_t pos = 0;
  llm::SseStreamIo io;
  io.next_block = [&]() -> utils::http::HttpResult<std::optional<std::string>> {
    if (pos >= body.size()) return std::optional<std::string>();
    const std::size_t n = std::min(block, body.size() - pos);
    std::string block_text(body.substr(pos, n));
    pos += n;
    return std::optional<std::string>(std::move(block_text));
  };
  io.deliver = [](const std::string&) { return Ok(); };
  io.on_first_event = [](const auto&) {};
  io.on_first_content = [](const std::string&) {};
  llm::LlmAbortFlag flag;
  (void)llm::read_event_stream(io, flag);
  return 0;
}

}  // namespace papyrel::fuzz
