// The OpenAlex reply records of the scholarly services and the fields both result rows take from a
// work: strict reading, the lenient biblio members, titles, DOIs, page ranges, PubMed ids and the
// splitting of author names.
#include <gtest/gtest.h>

#include "scholarly/openalex_records.h"
#include "scholarly/work_fields.h"

namespace papyrel::scholarly {
namespace {

// Reads one work for the field tests. A failed read is recorded with its JSON and message, and an
// empty work is returned so that the caller's own checks still run. The check is an EXPECT because
// a fatal ASSERT can only stand in a function returning void.
OpenAlexWork work_of(const std::string& json) {
  auto work = read_openalex_work(json);
  EXPECT_TRUE(work) << json << ": " << (work ? "" : work.error());
  return work ? *work : OpenAlexWork{};
}

TEST(OpenAlexRecords, WorksListsReadStrictly) {
  struct Case {
    std::string body;
    // Only a prefix, because the reader adds the position of the error, which the loop checks for
    // separately.
    std::string error;  // prefix of the reader's message; "" when the body reads
    std::size_t works = 0;
  };
  // A missing or null list reads as no works, and unknown members are skipped at any depth. Known
  // members are not converted: "12" and 12.0 are no counts, and the year must fit 32 signed bits,
  // so 2147483647 reads and 2147483648 fails. Null may stand for the whole authorships list but
  // not for an entry in it. After the value only white space may follow.
  const Case cases[] = {
      {"{}", "", 0},
      {R"({"results": null})", "", 0},
      {R"({"results": [], "meta": {"count": 0, "x": [1, {"y": null}]}})", "", 0},
      {R"({"results": [{}]} )" "\n\t ", "", 1},
      {R"({"results": [{"cited_by_count": "12"}]})", "invalid type: string \"12\", expected u64"},
      {R"({"results": [{"id": "W1"}, {"cited_by_count": 12.0}]})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"results": [{"cited_by_count": -1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"results": [{"publication_year": 2147483648}]})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"results": [{"publication_year": 2147483647}]})", "", 1},
      {R"({"results": [{"doi": "a", "doi": "b"}]})", "duplicate field `doi`"},
      {R"({"results": [{"authorships": [null]}]})", "invalid type: null, expected struct OpenAlexAuthorshipRaw"},
      {R"({"results": [{"authorships": null, "primary_location": {"source": null}}]})", "", 1},
      {R"({"results": [{"ids": {"mag": 123, "openalex": "W1", "extra": {"deep": [1,2]}}}]})", "", 1},
      {R"({"results": [{"primary_location": 5}]})", "invalid type: integer `5`, expected struct OpenAlexLocation"},
      {R"({"results": [5]})", "invalid type: integer `5`, expected struct OpenAlexWorkRaw"},
      {R"([])", "invalid type: sequence, expected struct OpenAlexWorksResponse"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto read = read_openalex_works_response(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.body << ": " << read.error();
      EXPECT_EQ(read->results ? read->results->size() : 0u, c.works) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_TRUE(read.error().starts_with(c.error)) << c.body << " -> " << read.error();
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
  }
}

TEST(OpenAlexRecords, BiblioKeepsTextOrNumberAndIgnoresOtherKinds) {
  struct Case {
    const char* value;
    std::optional<std::string> text;
  };
  // Text is trimmed, Unicode spaces included, and dropped if nothing is left. Integers keep their
  // digits. Other numbers are printed anew in their shortest form, so 2.50 becomes 2.5 and 1e3
  // becomes 1000.0, with an exponent from 1e16 up and below 0.00001. -0 takes the floating-point
  // path, as does 18446744073709551616, which is one more than 64 unsigned bits hold.
  const Case cases[] = {
      {"12", "12"},
      {"-7", "-7"},
      {"\" 101 \"", "101"},
      {"\"\u00a0\u3000\"", std::nullopt},  // Unicode white space only
      {"\"\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"{\"a\": 1}", std::nullopt},
      {"12.0", "12.0"},
      {"1e3", "1000.0"},
      {"2.50", "2.5"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"2.5e20", "2.5e+20"},
      {"-0", "-0.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) {
    const std::string body = std::string(R"({"biblio": {"volume": )") + c.value + "}}";
    OpenAlexWork work = work_of(body);
    ASSERT_TRUE(work.biblio) << body;
    EXPECT_EQ(work.biblio->volume, c.text) << c.value;
  }
  // A malformed value inside a biblio member still fails the read.
  EXPECT_FALSE(read_openalex_work(R"({"biblio": {"volume": [1,}})"));
}

TEST(OpenAlexRecords, InvertedIndexKeepsTheLaterPositionsOfARepeatedWord) {
  // Unlike a repeated doi member, a repeated word is no error: its second list replaces the first,
  // so position 0 is lost rather than merged.
  OpenAlexWork work = work_of(R"({"abstract_inverted_index": {"a": [0], "b": [1], "a": [2, 3]}})");
  ASSERT_TRUE(work.abstract_inverted_index);
  EXPECT_EQ(work.abstract_inverted_index->at("a"), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_FALSE(read_openalex_work(R"({"abstract_inverted_index": {"a": [null]}})"));
}

TEST(OpenAlexWorkFields, TitleDoiIdAndJournal) {
  EXPECT_EQ(work_title(work_of(R"({"display_name": "  Deep nets "})")), "Deep nets");
  // A title that is present but empty still wins; display_name is used only when title is absent.
  EXPECT_EQ(work_title(work_of(R"({"title": "", "display_name": "X"})")), "");
  EXPECT_EQ(work_title(work_of("{}")), "");

  struct DoiCase {
    const char* json;
    std::optional<std::string> doi;
  };
  // Resolver prefixes are stripped again and again until none is left, so the four stacked ones
  // come down to 10.1/a. The match is case-sensitive, and "doi:" is not such a prefix. A bare
  // prefix leaves nothing and gives no DOI. ids.doi serves when the work has no doi of its own.
  const DoiCase dois[] = {
      {R"({"doi": "https://doi.org/10.1000/xyz"})", "10.1000/xyz"},
      {R"({"doi": " https://doi.org/https://doi.org/http://doi.org/https://dx.doi.org/10.1/a "})", "10.1/a"},
      {R"({"doi": "doi:10.1000/xyz"})", "doi:10.1000/xyz"},
      {R"({"doi": "https://doi.org/"})", std::nullopt},
      {R"({"doi": "HTTPS://DOI.ORG/10.1/a"})", "HTTPS://DOI.ORG/10.1/a"},
      {R"({"ids": {"doi": "https://doi.org/10.2/b"}})", "10.2/b"},
      {"{}", std::nullopt},
  };
  for (const auto& c : dois) EXPECT_EQ(normalize_work_doi(work_of(c.json)), c.doi) << c.json;

  EXPECT_EQ(work_id_or(work_of(R"({"id": "https://openalex.org/W1", "ids": {"openalex": "W2"}})"), "f"),
            "https://openalex.org/W1");
  EXPECT_EQ(work_id_or(work_of(R"({"ids": {"openalex": "W2"}})"), "f"), "W2");
  EXPECT_EQ(work_id_or(work_of("{}"), "fallback"), "fallback");

  EXPECT_EQ(work_journal_name(work_of(
                R"({"primary_location": {"source": {"display_name": " Cell "}}, "best_oa_location": {"source": {"display_name": "PMC"}}})")),
            "Cell");
  EXPECT_EQ(work_journal_name(work_of(R"({"primary_location": {}, "best_oa_location": {"source": {"display_name": "B"}}})")),
            "B");
  // A blank name in the primary location ends the search with no journal. The open-access location
  // is asked only when the primary one has no source.
  EXPECT_EQ(work_journal_name(work_of(
                R"({"primary_location": {"source": {"display_name": "  "}}, "best_oa_location": {"source": {"display_name": "B"}}})")),
            std::nullopt);
}

TEST(OpenAlexWorkFields, PageRangesAndPubmedIds) {
  struct PageCase {
    const char* biblio;
    std::optional<std::string> volume, pages;
  };
  // Both ends are joined by an en dash, U+2013. Equal ends give a single page, and a blank end
  // leaves the other alone.
  const PageCase pages[] = {
      {R"({"volume": "7", "first_page": "12", "last_page": "19"})", "7", "12\u201319"},
      {R"({"first_page": 12, "last_page": 12})", std::nullopt, "12"},
      {R"({"first_page": "", "last_page": "19"})", std::nullopt, "19"},
      {R"({"first_page": " ", "last_page": ""})", std::nullopt, std::nullopt},
      {R"({"volume": " ", "first_page": "e101"})", std::nullopt, "e101"},
  };
  for (const auto& c : pages) {
    auto [volume, range] = format_page_range(work_of(std::string(R"({"biblio": )") + c.biblio + "}"));
    EXPECT_EQ(volume, c.volume) << c.biblio;
    EXPECT_EQ(range, c.pages) << c.biblio;
  }
  EXPECT_EQ(format_page_range(work_of("{}")), (std::pair<std::optional<std::string>, std::optional<std::string>>{}));

  struct IdCase {
    const char* ids;
    std::optional<std::string> pmid, pmcid;
  };
  // URLs are cut to their last part, with or without a closing slash. A bare number gets the PMC
  // prefix, while one already there is kept in its own case.
  const IdCase ids[] = {
      {R"({"pmid": "https://pubmed.ncbi.nlm.nih.gov/12345678", "pmcid": "https://www.ncbi.nlm.nih.gov/pmc/articles/PMC1234567/"})",
       "12345678", "PMC1234567"},
      {R"({"pmid": "PMID:123", "pmcid": "1234567"})", "123", "PMC1234567"},
      {R"({"pmcid": "pmc1234567"})", std::nullopt, "pmc1234567"},
      {R"({"pmid": " / ", "pmcid": ""})", std::nullopt, std::nullopt},
  };
  for (const auto& c : ids) {
    auto [pmid, pmcid] = work_pubmed_ids(work_of(std::string(R"({"ids": )") + c.ids + "}"));
    EXPECT_EQ(pmid, c.pmid) << c.ids;
    EXPECT_EQ(pmcid, c.pmcid) << c.ids;
  }
}

TEST(OpenAlexWorkFields, AuthorNamesSplitIntoGivenAndFamily) {
  struct Case {
    const char* name;
    std::optional<std::string> given, family;
  };
  // The family name starts at the first particle, such as "van", "de la" or "St.", and otherwise
  // is the last word. If the particle opens the name, the family name is the whole name and the
  // given name is all but the last word. A comma does not swap the parts; it is trimmed like the
  // outer brackets and the final full stop, while initials keep theirs.
  const Case cases[] = {
      {"Lena van Holt", "Lena", "van Holt"},
      {"Mara de la Fuente", "Mara", "de la Fuente"},
      {"Ada St. Vale", "Ada", "St. Vale"},
      {"J. K. L. Morrow", "J. K. L.", "Morrow"},
      {"Tom Reed.", "Tom", "Reed"},
      {"Reed, Tom", "Reed", "Tom"},
      {"Zephyr", std::nullopt, "Zephyr"},
      {"van der Holt", "van der", "van der Holt"},
      {"Van Holt", "Van", "Van Holt"},
      {"  Émile   Zola  ", "Émile", "Zola"},
      {"(Reed)", std::nullopt, "Reed"},
  };
  for (const auto& c : cases) {
    auto author = split_author_name(c.name);
    ASSERT_TRUE(author) << c.name;
    EXPECT_EQ(author->given_name, c.given) << c.name;
    EXPECT_EQ(author->family_name, c.family) << c.name;
  }
  EXPECT_FALSE(split_author_name("   "));

  auto authors = work_citation_authors(work_of(
      R"({"authorships": [{"author": {"display_name": "A One"}}, {"author": {"display_name": "  "}}, {}, {"author": {}}, {"author": {"display_name": "B Two"}}]})"));
  // The blank name, the entry without an author and the author without a name are skipped, and the
  // rest keep their order.
  ASSERT_EQ(authors.size(), 2u);
  EXPECT_EQ(authors[0].display_name, "A One");
  EXPECT_EQ(authors[1].display_name, "B Two");
}

}  // namespace
}  // namespace papyrel::scholarly
