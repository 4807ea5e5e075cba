// OpenAlex enrichment of a library's info.json: DOI, citation count, publication date and year,
// journal, authors, volume, pages and PubMed identifiers for the entries with a plausible title,
// plus how each match was made (`metadata_source`) and how sure it is (`match_confidence`). An
// entry with a DOI is looked up by it and taken as it comes back; one without is looked up by its
// quoted title and taken only when the returned title scores at least 0.82.
//
// The import calls it for each new entry and ignores the outcome; the manual command calls it for
// a library and answers from the outcome. Progress and problems are written to standard error
// under "[OpenAlex]" (request URLs and client errors without their query, so the API key never
// shows). The lookups run without any lock; the results are written at the end through
// update_info_json_file, under the file's path lock, into a fresh read of the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scholarly/openalex_enrich_records.h"
#include "metadata/metadata.h"

namespace papyrel::scholarly {

struct EnrichmentOutcome {
  enum class Kind {
    kDone,     // the pass ran to its end (possibly with nothing to look up)
    kNotRun,   // no API key
    kFailed,   // the file could not be read, parsed or written, or no client could be built
  };
  Kind kind = Kind::kDone;
  std::string message;  // why it did not run or failed
  std::size_t candidates = 0;
  std::size_t enriched = 0;   // accepted works that gave a DOI, count, date or journal
  std::size_t accepted = 0;   // accepted works
  std::size_t not_found = 0;  // empty result lists
  std::size_t rejected = 0;   // title matches below 0.82
  std::size_t failed = 0;     // requests, bodies, statuses or replies that failed
  std::string last_failure;
};

// The values an accepted work gives one entry (absent ones leave the stored value alone).
struct EntryEnrichment {
  std::optional<std::string> doi;
  std::optional<std::uint64_t> cited_by_count;
  std::optional<std::string> publication_date;
  std::optional<std::int32_t> publication_year;
  std::optional<std::string> journal;
  std::optional<std::vector<CitationAuthor>> authors;
  std::optional<std::string> volume;
  std::optional<std::string> pages;
  std::optional<std::string> pmid;
  std::optional<std::string> pmcid;
  std::string metadata_source;  // "doi" or "openalex_title"
  double match_confidence = 0;
};
EntryEnrichment enrichment_from_work(const OpenAlexWork& work, bool by_doi, double confidence);
void apply_enrichment(metadata::DocumentSummary& entry, const EntryEnrichment& values);

// The entry's DOI for a lookup: trimmed, the https resolver prefix removed; none when empty.
std::optional<std::string> entry_lookup_doi(const std::optional<std::string>& doi);

// Enriches the listed entries (every entry when `only_paths` is absent).
EnrichmentOutcome enrich_info_with_openalex(const std::string& library_name, const std::filesystem::path& info_json_path,
                                            const std::optional<std::vector<std::string>>& only_paths);

// OPENALEX_API_KEY is set and not blank.
bool openalex_api_key_configured();

struct OpenAlexDebugStatus {
  bool api_key_configured = false;
  std::string enrichment_note;
};
void to_json(nlohmann::ordered_json& j, const OpenAlexDebugStatus& status);
OpenAlexDebugStatus get_openalex_debug_status();

// The pause after each accepted match (200 ms); benchmarks measure the rest with it shortened.
std::chrono::milliseconds enrichment_pause();
void set_enrichment_pause_for_tests(std::chrono::milliseconds pause);

}  // namespace papyrel::scholarly
