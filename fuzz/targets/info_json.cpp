// A library's info.json: the strict and the lenient reader, and a strict read written back must
// read again; the loss-free reading written back must read again to the same text; keys renamed
// as text (a library's root moving) keep every entry's text token for token.
#include <cstdlib>

#include "fuzz_targets.h"
#include "metadata/info_json.h"
#include "utils/json_text.h"

namespace papyrel::fuzz {

int fuzz_info_json(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  (void)metadata::parse_info_json_lenient(text);
  auto entries = metadata::parse_info_json(text);
  if (entries) {
    const std::string written = metadata::serialize_info_json(*entries);
    if (!metadata::parse_info_json(written)) std::abort();
  }
  if (auto document = metadata::parse_info_json_document(text)) {
    const std::string once = metadata::serialize_info_json_document(*document);
    auto again = metadata::parse_info_json_document(once);
    if (!again || metadata::serialize_info_json_document(*again) != once) std::abort();
  }
  if (auto members = utils::read_object_member_texts(text)) {
    std::string out;
    utils::JsonObjectWriter writer(out, 0);
    for (const auto& m : *members) writer.member(m.name) += utils::relayout_json_value(m.value_text, 2);
    writer.close();
    auto again = utils::read_object_member_texts(out);
    if (!again || again->size() != members->size()) std::abort();
    for (std::size_t i = 0; i < members->size(); ++i)
      if ((*again)[i].name != (*members)[i].name ||
          utils::relayout_json_value((*again)[i].value_text, 2) != utils::relayout_json_value((*members)[i].value_text, 2))
        std::abort();
  }
  return 0;
}

}  // namespace papyrel::fuzz
