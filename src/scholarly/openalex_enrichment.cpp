/*
 * Runs one enrichment pass over an info.json file: it reads a snapshot, picks the readable entries
 * with a plausible title, asks OpenAlex about them one after another and merges the accepted
 * matches into the file at the end. enrich_info_with_openalex drives the pass; look_up makes one
 * request and hands an accepted work to enrichment_from_work, and apply_enrichment copies the
 * values into the stored record. One EnrichmentOutcome is passed through the lookups and collects
 * their counts. Nothing is written before the last lookup is done, so a pass that ends early
 * stores none of its matches.
 */
#include "scholarly/openalex_enrichment.h"

#include <atomic>
#include <set>
#include <thread>

#include "metadata/info_json.h"
#include "scholarly/scholarly_common.h"
#include "utils/app_log.h"
#include "utils/http_text.h"
#include "utils/text.h"

namespace papyrel::scholarly {

namespace http = utils::http;

namespace {

// The reply is limited to these fields. A field that enrichment_from_work starts to read must be
// added here too, or it will be absent from the replies.
constexpr std::string_view kEnrichSelect =
    "title,doi,cited_by_count,publication_date,publication_year,primary_location,authorships,biblio,ids";
// Lowest accepted title_match_score. Titles of equal length reach it once the first 40% of their
// characters agree: 0.3 × 0.4 + 0.7 = 0.82. It is not applied to DOI lookups.
constexpr double kTitleAcceptance = 0.82;

std::atomic<long long> g_pause_ms{200};

void log(std::string_view line) { utils::log_stderr(line); }

// One entry to look up. The key finds the entry again in the fresh read at the end, and the DOI
// has already been through entry_lookup_doi.
struct EnrichmentCandidate {
  std::string key;
  std::string title;
  std::optional<std::string> doi;
};

// The result of one entry's lookup: the values to store, or nothing (the reason was logged).
struct Lookup {
  std::optional<EntryEnrichment> values;
  bool counts = false;  // the work gave a DOI, citation count, date or journal
};

// Each call raises exactly one of failed, not_found, rejected and accepted, so after the loop the
// four add up to the number of candidates.
Lookup look_up(const http::Client& client, const std::string& key, const EnrichmentCandidate& candidate,
               EnrichmentOutcome& outcome) {
  log(fmt::format("[OpenAlex] Querying metadata: {} ...", candidate.title));
  // With one result per page, just the top hit of a title search is judged; a better match further
  // down the list is not seen.
  std::vector<http::QueryParam> params{
      {"per_page", "1"}, {"select", std::string(kEnrichSelect)}, {"api_key", key}};
  // A DOI replaces the title search entirely. When it finds nothing, the title is not tried as a
  // second attempt.
  if (candidate.doi)
    params.push_back({"filter", "doi:" + *candidate.doi});
  else
    params.push_back({"search", "\"" + candidate.title + "\""});
  http::Request request;
  request.url = http::url_with_query(scholarly::openalex_api_base() + "/works", params);

  // Records a failed step and returns a Lookup without values, which the caller skips, so one
  // failure does not end the pass. last_failure keeps the latest message only.
  auto fail = [&](std::string line) {
    ++outcome.failed;
    outcome.last_failure = line;
    log("[OpenAlex]   " + line);
    return Lookup{};
  };
  auto response = http::exchange_text(client, request, scholarly::kScholarlyReplyLimits);
  // The error message can carry the request URL, and with it the api_key parameter, so it is
  // redacted before it is logged or stored in the outcome.
  if (!response) {
    return fail(fmt::format("{}: {}", response.error().reading ? "read body failed" : "request failed",
                            scholarly::redact(response.error().message)));
  }
  if (response->status < 200 || response->status > 299) {
    // Redaction comes before the cut to 200 characters, so it works on the whole text and not on a
    // fragment.
    return fail(fmt::format("HTTP {}: {}", http::status_line(response->status),
                            utils::truncate_chars(scholarly::redact(response->text), 200)));
  }
  auto reply = read_enrichment_works_response(response->text);
  if (!reply) return fail(fmt::format("parse JSON failed: {}", reply.error()));
  // A reply without a results list is treated like an empty list: not found, not failed.
  if (!reply->results || reply->results->empty()) {
    ++outcome.not_found;
    log(fmt::format("[OpenAlex]   no work in results for title (empty list) \u2014 title preview: {}",
                    utils::truncate_chars(candidate.title, 90)));
    return {};
  }

  const OpenAlexWork& work = reply->results->front();
  double confidence = 1.0;
  if (!candidate.doi) {
    // A work without a title scores 0.0 and is therefore rejected, since there is nothing to
    // compare.
    confidence = work.title ? title_match_score(candidate.title, *work.title) : 0.0;
    if (confidence < kTitleAcceptance) {
      ++outcome.rejected;
      log(fmt::format("[OpenAlex]   rejected low-confidence title match ({:.3f}) for {}", confidence,
                      candidate.title));
      return {};
    }
  }
  ++outcome.accepted;
  EntryEnrichment values = enrichment_from_work(work, candidate.doi.has_value(), confidence);
  // Absent and zero are different results: an absent count leaves the stored one alone, while zero
  // is a real count and is written.
  if (!work.cited_by_count)
    log("[OpenAlex]   matched a work without cited_by_count; no citation count is written for it");
  else if (*work.cited_by_count == 0)
    log("[OpenAlex]   matched work with cited_by_count=0 (OpenAlex reports zero citations)");
  if (work.doi) log(fmt::format("[OpenAlex]   -> doi={}", *work.doi));
  if (work.cited_by_count) log(fmt::format("[OpenAlex]   -> cited_by_count={}", *work.cited_by_count));
  if (work.publication_date) log(fmt::format("[OpenAlex]   -> publication_date={}", *work.publication_date));
  if (values.journal) log(fmt::format("[OpenAlex]   -> journal={}", *values.journal));
  Lookup found;
  // A work that gives only authors, volume, pages, a year or PubMed ids is still stored but does
  // not count as enriched. The journal has to be read here, before values is moved from on the
  // next line.
  found.counts = work.doi || work.cited_by_count || work.publication_date || values.journal;
  found.values = std::move(values);
  return found;
}

}  // namespace

std::chrono::milliseconds enrichment_pause() { return std::chrono::milliseconds(g_pause_ms.load()); }
// The pause is atomic and read again before each sleep, so a change takes effect from the next
// accepted match, even during a running pass.
void set_enrichment_pause_for_tests(std::chrono::milliseconds pause) { g_pause_ms = pause.count(); }

std::optional<std::string> entry_lookup_doi(const std::optional<std::string>& doi) {
  if (!doi) return std::nullopt;
  const std::string trimmed = utils::trim(*doi);
  // The view points into the local trimmed string, so the result is copied into a new string
  // before returning.
  std::string_view bare = scholarly::strip_leading_repeats(trimmed, scholarly::kDoiResolverHttps);
  if (bare.empty()) return std::nullopt;
  return std::string(bare);
}

// Builds the values without touching the stored entry. Text fields are capped in length here, so
// what apply_enrichment stores is already bounded, and fields the work lacks stay empty.
EntryEnrichment enrichment_from_work(const OpenAlexWork& work, bool by_doi, double confidence) {
  using scholarly::capped;
  constexpr std::size_t kShort = scholarly::kMaxShortFieldChars;
  EntryEnrichment v;
  v.doi = capped(work.doi, kShort);
  v.cited_by_count = work.cited_by_count;
  v.publication_date = capped(work.publication_date, kShort);
  v.publication_year = work.publication_year;
  v.journal = capped(openalex_journal_name(work), scholarly::kMaxNameChars);
  if (work.authorships) {
    auto authors = scholarly::capped_authors(convert_openalex_authors(*work.authorships));
    // An empty author list is left absent, because a present but empty one would overwrite the
    // authors already stored.
    if (!authors.empty()) v.authors = std::move(authors);
  }
  if (work.biblio) {
    // A blank volume is dropped for the same reason: it would otherwise replace a stored one.
    if (work.biblio->volume && !utils::is_blank(*work.biblio->volume)) v.volume = capped(work.biblio->volume, kShort);
    v.pages = capped(format_biblio_pages(*work.biblio), kShort);
  }
  std::tie(v.pmid, v.pmcid) = openalex_ids_to_pubmed(work.ids);
  v.pmid = capped(std::move(v.pmid), kShort);
  v.pmcid = capped(std::move(v.pmcid), kShort);
  // A DOI match comes with confidence 1.0 from look_up; a title match carries its score, which is
  // at least 0.82 there.
  v.metadata_source = by_doi ? "doi" : "openalex_title";
  v.match_confidence = confidence;
  return v;
}

// Overwrites a stored value when the match has one and keeps it otherwise; nothing is ever
// cleared.
void apply_enrichment(metadata::DocumentSummary& entry, const EntryEnrichment& v) {
  auto set = [](auto& field, const auto& value) {
    // This tests whether the optional holds a value, not the value itself, so a citation count of
    // 0 is written.
    if (value) field = value;
  };
  set(entry.doi, v.doi);
  set(entry.cited_by_count, v.cited_by_count);
  set(entry.publication_date, v.publication_date);
  set(entry.publication_year, v.publication_year);
  set(entry.journal, v.journal);
  set(entry.authors, v.authors);
  set(entry.volume, v.volume);
  set(entry.pages, v.pages);
  set(entry.pmid, v.pmid);
  set(entry.pmcid, v.pmcid);
  // Set without a test, so source and confidence describe the latest accepted match even if it
  // brought no other value.
  entry.metadata_source = v.metadata_source;
  entry.match_confidence = v.match_confidence;
}

bool openalex_api_key_configured() { return scholarly::env_trimmed("OPENALEX_API_KEY").has_value(); }

EnrichmentOutcome enrich_info_with_openalex(const std::string& library_name, const std::filesystem::path& info_json_path,
                                            const std::optional<std::vector<std::string>>& only_paths) {
  EnrichmentOutcome outcome;
  // Ends the pass early with a kind and a message. Counts gathered so far stay in the returned
  // outcome, for example when the final write fails after successful lookups.
  auto stop = [&](EnrichmentOutcome::Kind kind, std::string message) {
    outcome.kind = kind;
    outcome.message = std::move(message);
    return outcome;
  };
  // The key is sent exactly as set; trimming only decides whether it is blank.
  const auto raw_key = scholarly::env_text("OPENALEX_API_KEY");
  if (!raw_key || utils::is_blank(*raw_key)) {
    log(fmt::format("[OpenAlex] OPENALEX_API_KEY not set, skipping doi/cited_by_count enrichment for library {}. Set "
                    "OPENALEX_API_KEY in .env (project root) or your environment and re-import to enrich info.json.",
                    library_name));
    return stop(EnrichmentOutcome::Kind::kNotRun, "OPENALEX_API_KEY is not set");
  }
  const std::string& key = *raw_key;

  // A snapshot for the lookups; the results go into a fresh read at the end.
  auto document = metadata::read_info_json_document(info_json_path);
  if (!document) {
    log("[OpenAlex] " + document.error());
    return stop(EnrichmentOutcome::Kind::kFailed, document.error());
  }

  // An empty list means no entries, while an absent one means every entry. The check follows the
  // read, so an unreadable file is reported as failed even with an empty list.
  if (only_paths && only_paths->empty()) {
    log("[OpenAlex] only_paths filter empty, skipping");
    return outcome;
  }
  // The set drops repeated paths. Paths that have no entry in the file are ignored without a
  // message.
  std::set<std::string> wanted;
  if (only_paths) wanted.insert(only_paths->begin(), only_paths->end());
  std::vector<EnrichmentCandidate> candidates;
  for (const auto& [entry_key, entry] : *document) {
    if (only_paths && !wanted.contains(entry_key)) continue;
    if (!entry.record) {
      // One bad entry is passed over; the rest of the file is still enriched, and the entry itself
      // is written back as it stands.
      log(fmt::format("[OpenAlex] Skipping malformed info.json entry {}: {}", utils::debug_quote(entry_key),
                      entry.fault));
      continue;
    }
    // The title must be plausible even for an entry with a DOI; otherwise the entry is not looked
    // up at all.
    if (metadata::is_plausible_title(entry.record->title))
      candidates.push_back({entry_key, entry.record->title, entry_lookup_doi(entry.record->doi)});
  }
  if (candidates.empty()) {
    log(fmt::format("[OpenAlex] No entries with title to enrich{}", only_paths ? " (after path filter)" : ""));
    return outcome;
  }
  outcome.candidates = candidates.size();
  log(fmt::format("[OpenAlex] Enriching info.json for library {} ({} title(s){})", library_name, candidates.size(),
                  only_paths ? ", per-PDF scope" : ", full library"));

  http::ClientOptions options;
  // The limit applies to each request, not to the pass, so a long list of candidates can take far
  // longer.
  options.total_timeout = std::chrono::seconds(15);
  options.max_idle_connections = 2;  // one client for every request of the pass
  auto client = http::make_client(options);
  if (!client) {
    log(fmt::format("[OpenAlex] Failed to create HTTP client: {}", client.error()));
    return stop(EnrichmentOutcome::Kind::kFailed, "Failed to create HTTP client: " + client.error());
  }

  std::vector<std::pair<std::string, EntryEnrichment>> found;
  for (const auto& candidate : candidates) {
    Lookup lookup = look_up(**client, key, candidate, outcome);
    // Lookups without an accepted match go straight on to the next candidate, without the pause
    // below.
    if (!lookup.values) continue;
    if (lookup.counts) ++outcome.enriched;
    // The values are moved out of lookup, so nothing may read them after this line.
    found.emplace_back(candidate.key, std::move(*lookup.values));
    std::this_thread::sleep_for(enrichment_pause());
  }

  auto written =
      metadata::update_info_json_file(info_json_path, [&](metadata::InfoJsonDocument& fresh) -> Result<bool> {
        for (const auto& [entry_key, values] : found) {
          // The file may have changed while the lookups ran, so each match is tied to its entry by
          // key and not by position.
          auto it = fresh.find(entry_key);
          if (it == fresh.end() || !it->second.record) {
            log(
                fmt::format("[OpenAlex] Entry {} left info.json or became unreadable during the pass; its match is "
                            "dropped",
                            utils::debug_quote(entry_key)));
            continue;
          }
          apply_enrichment(*it->second.record, values);
        }
        return true;
      });
  if (!written) {
    log("[OpenAlex] " + written.error());
    return stop(EnrichmentOutcome::Kind::kFailed, written.error());
  }
  log(fmt::format("[OpenAlex] Enriched {} entries, wrote info.json successfully", outcome.enriched));
  return outcome;
}

// These key names are what the consumer of the JSON reads; the ordered object keeps them in this
// order.
void to_json(nlohmann::ordered_json& j, const OpenAlexDebugStatus& status) {
  j = nlohmann::ordered_json::object();
  j["apiKeyConfigured"] = status.api_key_configured;
  j["enrichmentNote"] = status.enrichment_note;
}

// Looks at the environment only. No request is sent, so a key that OpenAlex would refuse still
// shows as configured.
OpenAlexDebugStatus get_openalex_debug_status() {
  OpenAlexDebugStatus status;
  status.api_key_configured = openalex_api_key_configured();
  status.enrichment_note =
      status.api_key_configured
          ? "OPENALEX_API_KEY is set: after each PDF is written to info.json, the app queries OpenAlex for that entry "
            "only (see stderr [OpenAlex]). A final journal-ranking LLM pass runs once when the folder import batch "
            "finishes."
          : "OPENALEX_API_KEY is not set: enrich_info_with_openalex is skipped; info.json usually has no "
            "cited_by_count \u2014 frontend cards show undefined, not OpenAlex 'real zero'.";
  return status;
}

}  // namespace papyrel::scholarly
