/*
 * Turns one library's metadata file into a list of title and abstract pairs. The text passes a
 * UTF-8 check, a strict JSON parse and a decode into a map of entries before the usable ones are
 * moved into the result. The first stage that fails ends the call, so a caller gets a complete
 * list or an error, not part of one.
 */
#include "library/abstracts.h"

#include <map>

#include "library/documents.h"
#include "utils/files.h"
#include "utils/json_decode.h"
#include "utils/json_strict.h"
#include "utils/text.h"

namespace papyrel::library {

void to_json(nlohmann::ordered_json& j, const LibraryAbstract& a) {
  j = nlohmann::ordered_json::object();
  j["title"] = a.title;
  j["abstract"] = a.abstract ? nlohmann::ordered_json(*a.abstract) : nlohmann::ordered_json(nullptr);
}

namespace {

// The two fields this command reads of a metadata entry; everything else is ignored.
struct TitleAndAbstractEntry {
  std::optional<std::string> title;
  std::optional<std::string> abstract;
};

Status decode_value(const nlohmann::json& j, TitleAndAbstractEntry& out) {
  PAPYREL_CHECK(utils::expect_object(j, "DocSummary"));
  PAPYREL_CHECK(utils::optional_field(j, "title", out.title));
  return utils::optional_field(j, "abstract", out.abstract);
}

}  // namespace

Result<std::vector<LibraryAbstract>> get_library_abstracts(const std::string& library_name) {
  auto file = read_library_abstracts_file(library_name);
  if (!file) return std::vector<LibraryAbstract>{};
  auto text = utils::read_file(*file);
  if (!text) return Errf("Read abstracts: {}", text.error());
  if (!utils::is_valid_utf8(*text)) return Err("Read abstracts: stream did not contain valid UTF-8");
  utils::StrictJsonOptions options;
  // A title or abstract given twice inside one entry is refused, since either value could be the
  // meant one; this callback lets other repeated keys pass.
  options.reject_duplicate = [](int depth, std::string_view key) {
    return depth == 2 && (key == "title" || key == "abstract");
  };
  auto value = utils::parse_json_strict(*text, options);
  if (!value) return Errf("Parse abstracts JSON: {}", value.error());
  std::map<std::string, TitleAndAbstractEntry> entries;
  if (auto decoded = utils::decode_value(*value, entries); !decoded)
    return Errf("Parse abstracts JSON: {}", decoded.error());

  std::vector<LibraryAbstract> items;
  // Title "T" with no abstract gives {"T", null}, and an empty title with abstract "A" gives {"",
  // "A"}. An entry with a title keeps an empty abstract as "".
  for (auto& [_, entry] : entries) {
    if (entry.title && !entry.title->empty())
      items.push_back({std::move(*entry.title), std::move(entry.abstract)});
    else if (entry.abstract && !entry.abstract->empty())
      items.push_back({"", std::move(entry.abstract)});
  }
  return items;
}

}  // namespace papyrel::library
