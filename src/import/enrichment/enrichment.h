// Enrichment on request and after imports: `manual_enrich_library_openalex` and
// `manual_journal_rank_library_cmd` run the OpenAlex enrichment or the journal ranking for one
// library and answer a one-line summary (an error when the work could not be done). The same
// passes are installed as the import's follow-ups.
#pragma once

#include <optional>
#include <string>

#include "import/enrichment/journal_ranking.h"
#include "scholarly/openalex_enrichment.h"
#include "utils/result.h"

namespace papyrel::import {

Result<std::string> manual_enrich_library_openalex(std::string library_name, std::optional<bool> all_entries);
Result<std::string> manual_journal_rank_library_cmd(std::string library_name);

// The answers of the two commands for a pass's outcome.
Result<std::string> enrichment_summary(const std::string& library_name, const scholarly::EnrichmentOutcome& outcome);
Result<std::string> ranking_summary(const std::string& library_name, const RankingOutcome& outcome);

// Installs the enrichment after each stored PDF and the ranking at the end of an import run.
void install_enrichment_follow_ups();

}  // namespace papyrel::import
