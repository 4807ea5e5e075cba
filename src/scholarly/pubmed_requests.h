// The two exchanges with NCBI's E-utilities under the PubMed commands: esearch (a term to a list
// of PMIDs, JSON) and efetch (PMIDs to article records, XML). Each is paced, builds its own client
// (20 s per request, 8 s to connect), sends one GET with the program's User-Agent and the `tool`,
// `email` and optional `api_key` parameters first, and is never retried. The base URL is NCBI's
// service unless PAPYREL_EUTILS_URL names another; NCBI_API_KEY and NCBI_EMAIL are read anew on
// every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scholarly/efetch_xml.h"
#include "utils/http_client.h"
#include "utils/http_text.h"
#include "utils/result.h"

namespace papyrel::scholarly {

// NCBI_API_KEY trimmed, when set and not blank.
std::optional<std::string> ncbi_api_key();
// NCBI_EMAIL trimmed, when set and not blank.
std::optional<std::string> ncbi_email();
// The E-utilities base (".../entrez/eutils"), PAPYREL_EUTILS_URL when set.
std::string eutils_base_url();

// Adds the User-Agent header and the tool, email and api_key parameters, in this order.
void with_ncbi_params(utils::http::Request& request, std::vector<utils::http::QueryParam>& params);
Result<utils::http::ClientPtr> build_pubmed_client();

// The ESearch JSON reply: `esearchresult.idlist`, both optional.
Result<std::vector<std::string>> read_esearch_ids(std::string_view body);

// The PMIDs of a term, most relevant first ("PubMed esearch ..." errors). Once `stop` is set the
// exchange, and the wait for its turn, end.
Result<std::vector<std::string>> pubmed_esearch_ids(std::string_view term, std::uint32_t retmax,
                                                    const std::atomic<bool>* stop = nullptr);
// The records of a non-empty PMID list ("PubMed efetch ..." and "PubMed XML parse: ..." errors).
Result<std::vector<PubmedArticleMetadata>> pubmed_efetch_articles(const std::vector<std::string>& pmids,
                                                                  const std::atomic<bool>* stop = nullptr);

}  // namespace papyrel::scholarly
