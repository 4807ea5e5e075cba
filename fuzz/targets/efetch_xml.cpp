// The PubMed efetch reply reader, and the JSON form of what it reads, written as the host writes
// its answers.
#include "scholarly/efetch_xml.h"
#include "fuzz_targets.h"

namespace papyrel::fuzz {

int fuzz_efetch_xml(const std::uint8_t* data, std::size_t size) {
  auto articles = scholarly::parse_pubmed_efetch_xml(as_text(data, size));
  if (articles)
    for (const auto& article : *articles)
      (void)nlohmann::ordered_json(article).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}

}  // namespace papyrel::fuzz
