/*
 * Turns the journal names of one library's info.json into a percentile and a rank on each matching
 * entry. rank_library_journals drives a run: it checks the opt-out, reads the file, gathers the
 * distinct names, then takes rankings from the stored reply or builds a prompt, posts it and
 * parses the answer strictly. Both routes end in write_rankings, which applies a map keyed by
 * journal_match_key to a fresh read, because the document read at the start may be out of date by
 * then. Failures that end the run are logged and returned in the RankingOutcome; trouble with the
 * cache alone does not end it.
 */
#include "import/enrichment/journal_ranking.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "llm/shared.h"
#include "scholarly/scholarly_common.h"
#include "import/cold_start_files.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/path_lock.h"
#include "utils/files.h"
#include "utils/json_cursor.h"
#include "utils/text.h"
#include "utils/secret_mask.h"
#include "utils/json_strict.h"

namespace papyrel::import {

namespace fs = std::filesystem;
using utils::JsonCursor;

namespace {

constexpr std::string_view kDefaultModel = "moonshot-v1-8k-vision-preview";
constexpr std::string_view kTemplateLibrary = "template-chemistry";

void log(std::string_view line) { utils::log_stderr(line); }

// In array form the values are taken by position. Elements past the third are skipped but still
// counted, so the length check after the loop sees the true size: ["A", 0.9] ends with a count of
// 2 and is refused, and a row of four values is refused too.
Status read_row(JsonCursor& c, JournalRankingLlmRow& out) {
  if (c.peek() == '[') {
    std::size_t count = 0;
    PAPYREL_CHECK(c.read_array("a sequence", [&](std::size_t index) -> Status {
      ++count;
      if (index == 0) return c.read(out.name);
      if (index == 1) return c.read(out.field_percentile);
      if (index == 2) return c.read(out.library_rank);
      return c.skip_value();
    }));
    if (count != 3) return c.fail(fmt::format("invalid length {}, expected struct JournalRankingLlmRow with 3 elements", count));
    return Ok();
  }
  static const utils::JsonFields fields{"name", "field_percentile", "library_rank"};
  // One bit per field index. A row with only name and library_rank leaves 0b101, and the loop
  // below then reports field_percentile as missing.
  std::uint64_t seen = 0;
  PAPYREL_CHECK(c.read_record(
      "struct JournalRankingLlmRow", fields,
      [&](int field) -> Status {
        if (field == 0) return c.read(out.name);
        if (field == 1) return c.read(out.field_percentile);
        return c.read(out.library_rank);
      },
      &seen));
  for (int field = 0; field < 3; ++field)
    if (!(seen & (std::uint64_t{1} << field))) return c.fail(fmt::format("missing field `{}`", fields.name(field)));
  return Ok();
}

// The first bad row ends the read with its error, so a reply is taken whole or not at all and
// never yields a partial ranking.
Status read_rows(JsonCursor& c, std::vector<JournalRankingLlmRow>& out) {
  return c.read_array("a sequence", [&](std::size_t) -> Status {
    JournalRankingLlmRow row;
    PAPYREL_CHECK(read_row(c, row));
    out.push_back(std::move(row));
    return Ok();
  });
}

Status read_response(JsonCursor& c, JournalRankingLlmResponse& out) {
  // The array form must hold exactly the list: [] counts 0 and [[], 1] counts 2, and both are
  // refused, the second even though its first element was read.
  if (c.peek() == '[') {
    std::size_t count = 0;
    PAPYREL_CHECK(c.read_array("a sequence", [&](std::size_t index) -> Status {
      ++count;
      return index == 0 ? read_rows(c, out.journals) : c.skip_value();
    }));
    if (count != 1)
      return c.fail(fmt::format("invalid length {}, expected struct JournalRankingLlmResponse with 1 element", count));
    return Ok();
  }
  static const utils::JsonFields fields{"journals"};
  std::uint64_t seen = 0;
  PAPYREL_CHECK(c.read_record("struct JournalRankingLlmResponse", fields,
                              [&](int) { return read_rows(c, out.journals); }, &seen));
  // There is a single known field, so any set bit means it was present.
  if (!seen) return c.fail("missing field `journals`");
  return Ok();
}

// A model can answer outside the range it was asked for: 1.3 becomes 1.0 and -0.2 becomes 0.0.
double clamp_percentile(double value) { return std::clamp(value, 0.0, 1.0); }

// Compares the whole name, so surrounding blanks and capitals do not matter but a longer name with
// the same beginning does not match. The answer selects the parameter set in
// journal_ranking_request_body.
bool is_kimi_k2(std::string_view model) {
  const std::string lower = utils::ascii_lower(utils::trim(model));
  return lower == "kimi-k2.5" || lower == "kimi-k2.6";
}

// VITE_PAPYREL_LLM_BASE / PAPYREL_LLM_BASE without trailing "/" and followed by "/kimi".
std::optional<std::string> llm_base_with_kimi(const char* name) {
  auto value = scholarly::env_text(name);
  if (!value) return std::nullopt;
  while (!value->empty() && value->back() == '/') value->pop_back();
  // A value made only of slashes is empty by now. Treating it as unset lets the caller try its
  // next source instead of getting a bare "/kimi". A value of "host/v1//" becomes "host/v1/kimi".
  if (value->empty()) return std::nullopt;
  return *value + "/kimi";
}

// Applies `rankings` to a fresh read of the file; writes it when `write_when_none` or when at
// least one entry matched. Returns the number of entries updated.
Result<std::size_t> write_rankings(const fs::path& path, const JournalRankingMap& rankings, bool write_when_none) {
  // Filled in by the callback and read after the update, because the callback's own bool only says
  // whether the file is to be written.
  std::size_t updated = 0;
  PAPYREL_CHECK(metadata::update_info_json_file(path, [&](metadata::InfoJsonDocument& fresh) -> Result<bool> {
    updated = apply_journal_rankings(fresh, rankings);
    return write_when_none || updated > 0;
  }));
  return updated;
}

}  // namespace

namespace {

std::optional<JournalRankingMap> cached_rankings(const fs::path& path, const std::vector<std::string>& journals) {
  auto text = utils::read_file(path);
  if (!text) return std::nullopt;
  auto cached = read_journal_ranking_response(*text);
  if (!cached) return std::nullopt;
  return apply_cached_journal_rankings(*cached, journals);
}

}  // namespace

// Model replies and the stored cache file both come through this reader, so a change to what it
// accepts also affects cache files already on disk.
Result<JournalRankingLlmResponse> read_journal_ranking_response(std::string_view text) {
  return utils::read_json_document<JournalRankingLlmResponse>(text, read_response);
}

// ordered_json keeps the order of insertion; the plain json type would sort field_percentile ahead
// of name. Percentiles are not clamped here, since both functions that build a JournalRankingMap
// from a reply do so themselves.
std::string serialize_journal_ranking_response(const JournalRankingLlmResponse& response) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : response.journals) {
    nlohmann::ordered_json r;
    r["name"] = row.name;
    r["field_percentile"] = row.field_percentile;
    r["library_rank"] = row.library_rank;
    rows.push_back(std::move(r));
  }
  nlohmann::ordered_json j;
  j["journals"] = std::move(rows);
  return utils::to_pretty_json(j);
}

// Both sides of every lookup use this form: maps are filled under it and entries are searched by
// it. " Journal Of X" and "journal of x" therefore meet under one key, and a change here has to
// suit both sides.
std::string journal_match_key(std::string_view name) { return utils::to_lower(utils::trim(name)); }

// The first source that is set wins. The two direct URLs are taken as they stand apart from
// trimming, while the two general bases have trailing slashes removed and "/kimi" added.
std::string resolve_kimi_base_url() {
  if (auto url = scholarly::env_trimmed("VITE_KIMI_BASE_URL")) return *url;
  if (auto url = scholarly::env_trimmed("KIMI_BASE_URL")) return *url;
  if (auto url = llm_base_with_kimi("VITE_PAPYREL_LLM_BASE")) return *url;
  if (auto url = llm_base_with_kimi("PAPYREL_LLM_BASE")) return *url;
  return scholarly::hosted_service_origin() + "/api/llm/kimi";
}

std::string journal_ranking_model() {
  return scholarly::env_trimmed("JOURNAL_RANKING_MODEL").value_or(std::string(kDefaultModel));
}

// Other values, such as "0" or "yes", leave the ranking on.
bool journal_ranking_skipped() {
  auto value = scholarly::env_text("SKIP_JOURNAL_RANKING_LLM");
  return value && (*value == "1" || utils::ascii_lower(*value) == "true");
}

// rank_library_journals uses this one optional for both reading and saving, so a library that gets
// no path here neither uses a stored reply nor leaves one behind.
std::optional<fs::path> journal_rankings_cache_path(std::string_view library) {
  if (library != kTemplateLibrary) return std::nullopt;
  auto app_data = utils::app_data_dir_if_set();
  if (!app_data) return std::nullopt;
  // The template library's sample paper stands for an intact template copy.
  if (!template_sample_pdf_exists(*app_data, library)) return std::nullopt;
  return *app_data / "libraries" / kTemplateLibrary / "journal_rankings.json";
}

// The set removes duplicates and fixes the order, so the same library gives the same prompt. Names
// that differ only in case stay separate here; case is folded later, in journal_match_key.
std::vector<std::string> collect_distinct_journals(const metadata::InfoJsonDocument& document) {
  std::set<std::string> names;
  for (const auto& [key, entry] : document) {
    // An entry that could not be read has no record, only a fault text, and is passed over.
    if (!entry.record || !entry.record->journal) continue;
    std::string name = utils::trim(*entry.record->journal);
    if (!name.empty()) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

std::optional<JournalRankingMap> apply_cached_journal_rankings(const JournalRankingLlmResponse& cached,
                                                               const std::vector<std::string>& journals) {
  JournalRankingMap by_key;
  for (const auto& row : cached.journals) {
    std::string key = journal_match_key(row.name);
    // Ranks start at 1, so a row with rank 0 is unusable, as is one with a blank name. A journal
    // whose only row is dropped here counts as not covered below.
    if (key.empty() || row.library_rank == 0) continue;
    by_key.insert_or_assign(std::move(key), JournalRanking{clamp_percentile(row.field_percentile), row.library_rank});
  }
  std::vector<std::tuple<std::uint32_t, std::string, double>> items;
  for (const auto& name : journals) {
    std::string key = journal_match_key(name);
    auto it = by_key.find(key);
    // A single uncovered name rejects the whole cached reply, because ranks only mean something
    // relative to the full set of names.
    if (it == by_key.end()) return std::nullopt;
    items.emplace_back(it->second.rank, std::move(key), it->second.percentile);
  }
  // The key breaks ties between equal cached ranks, which keeps the numbering the same from run to
  // run.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  JournalRankingMap result;
  std::uint32_t position = 0;
  // Closes the gaps left by cached journals this library does not have. With cached ranks C 3, B 4
  // and A 7 and a library holding only A and B, the sorted items are B, A, so B gets rank 1 and A
  // gets rank 2. Percentiles carry over unchanged.
  for (auto& [rank, key, percentile] : items)
    result.insert_or_assign(std::move(key), JournalRanking{percentile, ++position});
  return result;
}

JournalRankingMap ranking_map_from_reply(const JournalRankingLlmResponse& reply) {
  JournalRankingMap map;
  for (const auto& row : reply.journals)
    map.insert_or_assign(journal_match_key(row.name),
                         JournalRanking{clamp_percentile(row.field_percentile), row.library_rank});
  return map;
}

// Entries without a match keep whatever ranking they already had. The count is of entries, not
// journals: three papers from one journal add 3.
std::size_t apply_journal_rankings(metadata::InfoJsonDocument& document, const JournalRankingMap& rankings) {
  std::size_t updated = 0;
  for (auto& [key, entry] : document) {
    if (!entry.record || !entry.record->journal) continue;
    auto it = rankings.find(journal_match_key(*entry.record->journal));
    if (it == rankings.end()) continue;
    entry.record->journal_field_percentile = it->second.percentile;
    entry.record->journal_rank_in_library = it->second.rank;
    ++updated;
  }
  return updated;
}

// The wording has to agree with the code that reads the answer: the sample object shows the keys
// read_journal_ranking_response requires, and the echo rule is what lets journal_match_key pair
// each row with its entries.
std::string journal_ranking_prompt(const std::vector<std::string>& journals) {
  const std::string n = std::to_string(journals.size());
  // Dumping as JSON escapes quotes and backslashes inside names. The replace handler substitutes
  // U+FFFD for bytes that are not UTF-8, where the default handler would throw.
  const std::string list = nlohmann::json(journals).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::vector<std::string> lines = {
      "You are a scholarly publishing assistant. The user has a personal PDF library. Below is a JSON array of "
      "distinct academic journal or venue names (strings) appearing in their library metadata.",
      "",
      "For EACH name, estimate:",
      "1) field_percentile: a number in [0.0, 1.0] meaning how strong this venue is **within its typical research "
      "field** (1.0 = top-tier / most selective in that field, 0.0 = weakest). This is a rough consensus estimate, "
      "not exact metrics.",
      "2) library_rank: an integer from 1 to " + n +
          " where **1 = highest prestige among ONLY the names in this list** (relative ranking for this user's set).",
      "",
      "Rules:",
      "- Echo each \"name\" exactly as given in the input array (same spelling and casing).",
      "- Every input name must appear exactly once in the output.",
      "- library_rank must be a permutation of 1..=" + n + " (no ties).",
      "",
      "Return STRICT JSON only, no markdown:",
      "{\"journals\":[{\"name\":\"...\",\"field_percentile\":0.0,\"library_rank\":1}]}",
      "",
      "Input journal names (JSON array):",
      list,
  };
  std::string prompt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) prompt.push_back('\n');
    prompt += lines[i];
  }
  return prompt;
}

nlohmann::json journal_ranking_request_body(const std::string& model, const std::string& prompt) {
  // nlohmann::json keeps object keys in ascending order, as every body the program builds.
  nlohmann::json body;
  body["model"] = model;
  body["messages"] = nlohmann::json::array({nlohmann::json{{"role", "user"}, {"content", prompt}}});
  // Asks for a JSON object instead of free text; the reply still goes through extract_json_object,
  // which drops anything around it.
  body["response_format"] = {{"type", "json_object"}};
  // Both branches allow 4000 output tokens, but the limit goes under a different key in each, so
  // the two sets of parameters cannot simply be merged.
  if (is_kimi_k2(model)) {
    body["max_completion_tokens"] = 4000;
    body["thinking"] = {{"type", "disabled"}};
    body["temperature"] = 0.6;
    body["top_p"] = 0.95;
    body["n"] = 1;
    body["presence_penalty"] = 0.0;
    body["frequency_penalty"] = 0.0;
  } else {
    body["max_tokens"] = 4000;
    body["temperature"] = 0.2;
  }
  return body;
}

// Each level is looked up with find and checked for its type before the next step, because reading
// a missing key of a const json value is undefined. A body of another shape, an empty choices
// array or a null content all end in the same "Missing" error.
Result<std::string> parse_llm_message_content(std::string_view body) {
  auto read = utils::parse_json_bounded(body);
  if (!read) return Errf("Parse LLM response JSON: {}", read.error());
  const nlohmann::json& parsed = *read;
  const nlohmann::json* content = nullptr;
  if (parsed.is_object()) {
    auto choices = parsed.find("choices");
    if (choices != parsed.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      auto message = (*choices)[0].find("message");
      if (message != (*choices)[0].end() && message->is_object()) {
        auto text = message->find("content");
        if (text != message->end()) content = &*text;
      }
    }
  }
  if (!content || !content->is_string()) return Err("Missing choices[0].message.content in LLM response");
  return content->get<std::string>();
}

// Only the outer braces are located, not balanced; the strict reader judges what lies between
// them. The text 'Here: {"journals":[]} done' yields '{"journals":[]}', while "} {" yields nothing
// because the last closing brace comes before the first opening one.
std::optional<std::string> extract_json_object(std::string_view text) {
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return std::string(text.substr(open, close - open + 1));
}

RankingOutcome rank_library_journals(const std::string& library_name, const fs::path& info_json_path) {
  RankingOutcome outcome;
  // Returns a copy of the outcome with the fields set so far, so a failure after the names were
  // collected still reports how many journals there were.
  auto end = [&](RankingOutcome::Kind kind, std::string message) {
    outcome.kind = kind;
    outcome.message = std::move(message);
    return outcome;
  };
  if (journal_ranking_skipped()) {
    log(fmt::format("[JournalRanking] SKIP_JOURNAL_RANKING_LLM set, skipping for library {}", library_name));
    return end(RankingOutcome::Kind::kSkipped, "SKIP_JOURNAL_RANKING_LLM is set");
  }
  const std::string base_url = resolve_kimi_base_url();

  auto document = metadata::read_info_json_document(info_json_path);
  if (!document) {
    log("[JournalRanking] " + document.error());
    return end(RankingOutcome::Kind::kFailed, document.error());
  }
  // Malformed entries are only logged; the readable ones are still ranked.
  for (const auto& [key, entry] : *document)
    if (!entry.record)
      log(fmt::format("[JournalRanking] Skipping malformed info.json entry {}: {}", utils::debug_quote(key),
                      entry.fault));
  const std::vector<std::string> journals = collect_distinct_journals(*document);
  if (journals.empty()) {
    log(fmt::format("[JournalRanking] No journal fields in info.json, skipping library {}", library_name));
    // Having nothing to rank is no failure: the kind stays kDone with zero counts.
    return outcome;
  }
  outcome.journals = journals.size();

  const auto cache_path = journal_rankings_cache_path(library_name);
  // A missing, unreadable or incomplete cache, or one that matches no entry, falls through to the model.
  if (auto map = cache_path ? cached_rankings(*cache_path, journals) : std::nullopt) {
    // With false, a map that matches no entry of the fresh read leaves the file unwritten.
    auto updated = write_rankings(info_json_path, *map, false);
    if (!updated) {
      log("[JournalRanking] " + updated.error());
    } else if (*updated > 0) {
      log(fmt::format("[JournalRanking] Applied cached rankings for library {} to {} entries; skipped LLM",
                      library_name, *updated));
      outcome.updated = *updated;
      outcome.from_cache = true;
      return outcome;
    }
  }

  const nlohmann::json body = journal_ranking_request_body(journal_ranking_model(), journal_ranking_prompt(journals));
  log(fmt::format("[JournalRanking] LLM ranking for library {} ({} distinct journals)", library_name,
                  journals.size()));
  auto reply_body = llm::llm_http_post(base_url, body, std::nullopt, std::nullopt, std::nullopt);
  if (!reply_body) {
    log(fmt::format("[JournalRanking] LLM request failed: {}", reply_body.error()));
    return end(RankingOutcome::Kind::kFailed, "LLM request failed: " + reply_body.error());
  }
  auto content = parse_llm_message_content(*reply_body);
  if (!content) {
    log("[JournalRanking] " + content.error());
    return end(RankingOutcome::Kind::kFailed, content.error());
  }
  auto object = extract_json_object(*content);
  if (!object) {
    log(fmt::format("[JournalRanking] No JSON object in model content: {}", utils::mask_then_truncate(*content, 400)));
    return end(RankingOutcome::Kind::kFailed, "No JSON object in model content");
  }
  auto reply = read_journal_ranking_response(*object);
  if (!reply) {
    log(fmt::format("[JournalRanking] Parse model JSON failed: {} \u2014 snippet: {}", reply.error(),
                    utils::mask_then_truncate(*object, 500)));
    return end(RankingOutcome::Kind::kFailed, "Parse model JSON failed: " + reply.error());
  }

  // The reply is stored before info.json is updated, so it is kept for the next run even if that
  // update fails. A failure to store it is logged and the run goes on.
  if (cache_path) {
    std::error_code ec;
    fs::create_directories(cache_path->parent_path(), ec);
    // Under the lock the first-run seed of the file takes, which writes it only where none is.
    auto guard = utils::lock_path_for_update(*cache_path);
    // The write is tried only when the lock was obtained, and the guard stays alive until the
    // block ends so that it covers the whole write.
    Status saved = guard ? utils::write_file_atomic(*cache_path, serialize_journal_ranking_response(*reply))
                         : Status(Err(guard.error()));
    if (!saved) log(fmt::format("[JournalRanking] Failed to persist ranking cache: {}", saved.error()));
  }

  const JournalRankingMap rankings = ranking_map_from_reply(*reply);
  // With true, the file is written even when no entry matched; the outcome is then kDone with 0
  // updated.
  auto updated = write_rankings(info_json_path, rankings, true);
  if (!updated) {
    log("[JournalRanking] " + updated.error());
    return end(RankingOutcome::Kind::kFailed, updated.error());
  }
  log(fmt::format(
      "[JournalRanking] Wrote journal_field_percentile / journal_rank_in_library for {} entries ({} journal keys "
      "matched)",
      *updated, rankings.size()));
  outcome.updated = *updated;
  return outcome;
}

}  // namespace papyrel::import
