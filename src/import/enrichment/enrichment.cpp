/*
 * Runs the OpenAlex enrichment and the journal ranking on a library's info.json, either on request
 * or as follow-up steps of an import. The manual commands find the file, run the pass and turn its
 * outcome into a sentence or an error. The follow-ups run the same passes but discard the outcome,
 * so a failure there does not reach the import through them.
 */
#include "import/enrichment/enrichment.h"

#include <filesystem>

#include "import/pdf/import_follow_ups.h"
#include "metadata/metadata.h"
#include "store/library_paths.h"

namespace papyrel::import {

namespace fs = std::filesystem;

namespace {

// The library's info.json, which must exist ("info.json not found: {path}").
Result<fs::path> existing_info_json(const std::string& library_name) {
  PAPYREL_TRY(fs::path folder, store::library_data_dir(library_name));
  fs::path path = folder / "info.json";
  std::error_code ec;
  // An error while looking for the file is reported as not found too.
  if (!fs::exists(path, ec) || ec) return Errf("info.json not found: {}", path.string());
  return path;
}

}  // namespace

Result<std::string> enrichment_summary(const std::string& library, const scholarly::EnrichmentOutcome& o) {
  using Kind = scholarly::EnrichmentOutcome::Kind;
  if (o.kind == Kind::kNotRun) return Errf("OpenAlex enrichment did not run for {}: {}", library, o.message);
  if (o.kind == Kind::kFailed) return Errf("OpenAlex enrichment failed for {}: {}", library, o.message);
  // This test must come before the next one: with no candidates, failed and candidates are both 0,
  // and the comparison below would report an error for a library that has nothing to look up.
  if (o.candidates == 0)
    return fmt::format("OpenAlex enrichment finished for {}: no entry with a usable title to look up", library);
  // Only a total failure is an error. With 5 of 5 lookups failed the caller gets an error; with 4
  // of 5 it gets the success text, which mentions the 4.
  if (o.failed == o.candidates)
    return Errf("OpenAlex enrichment failed for {}: all {} lookups failed (last: {})", library, o.candidates,
                o.last_failure);
  // Zero counts are left out. With 10 candidates, 7 enriched, 2 not found and 1 rejected, the text
  // reads "7 of 10 entries enriched, 2 not found, 1 rejected as uncertain title matches".
  std::string text =
      fmt::format("OpenAlex enrichment finished for {}: {} of {} entries enriched", library, o.enriched, o.candidates);
  if (o.not_found) text += fmt::format(", {} not found", o.not_found);
  if (o.rejected) text += fmt::format(", {} rejected as uncertain title matches", o.rejected);
  if (o.failed) text += fmt::format(", {} lookups failed (last: {})", o.failed, o.last_failure);
  return text;
}

Result<std::string> ranking_summary(const std::string& library, const RankingOutcome& o) {
  using Kind = RankingOutcome::Kind;
  // A skipped ranking is a successful result that carries the reason; only kFailed becomes an
  // error.
  if (o.kind == Kind::kSkipped) return fmt::format("Journal ranking skipped for {}: {}", library, o.message);
  if (o.kind == Kind::kFailed) return Errf("Journal ranking failed for {}: {}", library, o.message);
  if (o.journals == 0)
    return fmt::format("Journal ranking LLM finished for {}: no journal names in info.json", library);
  return fmt::format("Journal ranking LLM finished for {}: {} journals ranked{}, {} entries updated", library,
                     o.journals, o.from_cache ? " from the stored rankings" : "", o.updated);
}

Result<std::string> manual_enrich_library_openalex(std::string library_name, std::optional<bool> all_entries) {
  std::optional<std::vector<std::string>> keys;
  // When all entries are asked for, keys stays unset and no key list limits the enrichment.
  if (!all_entries.value_or(false)) {
    PAPYREL_TRY(auto scope, metadata::read_info_json_citation_counts(library_name));
    // Ends as a success before existing_info_json is asked and before the enrichment starts.
    if (scope.empty()) return std::string("Nothing to do: every titled entry already has cited_by_count.");
    keys = std::move(scope);
  }
  PAPYREL_TRY(fs::path path, existing_info_json(library_name));
  return enrichment_summary(library_name, scholarly::enrich_info_with_openalex(library_name, path, keys));
}

Result<std::string> manual_journal_rank_library_cmd(std::string library_name) {
  PAPYREL_TRY(fs::path path, existing_info_json(library_name));
  return ranking_summary(library_name, rank_library_journals(library_name, path));
}

void install_enrichment_follow_ups() {
  auto follow_ups = import::import_follow_ups();
  // The import's keys are passed on even when the list is empty, which differs from the unset keys
  // of a manual run over all entries.
  follow_ups.enrich_info_with_openalex = [](const std::string& library, const fs::path& info_json,
                                            const std::vector<std::string>& keys) {
    (void)scholarly::enrich_info_with_openalex(library, info_json, keys);
  };
  follow_ups.rank_library_journals = [](const std::string& library, const fs::path& info_json) {
    (void)rank_library_journals(library, info_json);
  };
  // The other members go back as they were read, including the cover OCR and figure steps if
  // register_import_commands has already set them.
  set_import_follow_ups(std::move(follow_ups));
}

}  // namespace papyrel::import
