// The OpenAlex readers: a works listing and a single work.
#include "scholarly/openalex_records.h"
#include "fuzz_targets.h"

namespace papyrel::fuzz {

int fuzz_openalex_json(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = as_text(data, size);
  (void)scholarly::read_openalex_works_response(body);
  (void)scholarly::read_openalex_work(body);
  return 0;
}

}  // namespace papyrel::fuzz
