// One library, three ways of holding it: in memory, on disk searched through its search form, and
// on disk scanned row by row (while an import runs no form is made). Every search answers the same
// for all three, hit for hit and in the same order: the semantic search, the hybrid search of one
// library and across libraries, the keyword search and the keyword batch, strict or not.
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "search/cross_library_search.h"
#include "search/hybrid_search.h"
#include "search/keyword_batch.h"
#include "support/search_fixtures.h"
#include "search/semantic_search.h"
#include "store/search/disk_search_form.h"

namespace papyrel::search {
namespace {

namespace fs = std::filesystem;
using search_testing::make_chunk;
using search_testing::unit_vector;
using store::VectorChunk;

// Filler rows with phrases planted at fixed rates, so that common phrases have more hits than a
// search collects (their order then decides which stay) and rare ones few; repeating vectors, so
// that scores tie; some contexts; a few chunks written twice (they move to the end of the rows).
std::vector<VectorChunk> library_rows() {
  std::vector<VectorChunk> rows;
  for (std::size_t i = 0; i < store::search::kDiskSearchFormMinRows + 700; ++i) {
    std::string text = "plain filler text number " + std::to_string(i);
    if (i % 97 == 5) text += " about Finite   Mixture\nModels here";
    if (i % 89 == 7) text += " with models of a finite mixture";
    if (i % 1301 == 9) text += " mixture of many finite things and models";
    if (i % 2503 == 3) text += " Übergrößen-Modell";
    if (i % 211 == 11) text += " bootstrap bootstrap intervals";
    auto c = make_chunk("c" + std::to_string(i), "doc-" + std::to_string(i / 40), text, 1 + (i / 8) % 5, i % 40,
                        unit_vector(i % 8, static_cast<float>(i % 13) * 0.1f));
    if (i % 3001 == 17) c.context_after = "finite mixture models follow";
    rows.push_back(std::move(c));
  }
  // Written again: their rows move to the end.
  for (std::size_t i : {5u, 102u, 2506u}) rows.push_back(rows[i]);
  return rows;
}

class StorageForms : public search_testing::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    const auto rows = library_rows();
    for (const char* name : {"memory", "form", "scan"}) add_library(name, rows);
    // Held in memory under the default limit...
    ASSERT_TRUE(store::ensure_loaded(*store::find_library("memory")));
    ASSERT_FALSE(store::find_library("memory")->is_disk_only());
    // ... the other two on disk; "scan" stays without search form, as while an import runs.
    small_ = std::make_unique<search_testing::ScopedEnv>("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "100");
    ASSERT_TRUE(store::ensure_loaded(*store::find_library("form")));
    ASSERT_TRUE(store::find_library("form")->is_disk_only());
    ASSERT_TRUE(store::set_library_kv(*store::library_db_path("scan"), store::kFolderImportInProgressKey, "1"));
    ASSERT_TRUE(store::ensure_loaded(*store::find_library("scan")));
    ASSERT_TRUE(store::find_library("scan")->is_disk_only());
  }

  std::unique_ptr<search_testing::ScopedEnv> small_;

  // The answer as text: every field of every record, in order.
  static std::string text_of(const Result<std::vector<VectorChunk>>& r) {
    if (!r) return "error: " + r.error();
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& c : *r) j.push_back(c);
    return j.dump();
  }
};

TEST_F(StorageForms, EverySearchAnswersTheSameInMemoryAndOnDisk) {
  struct Query {
    const char* text;
    std::size_t axis;  // the query vector's axis
  };
  const Query queries[] = {
      {"finite mixture models", 1},           // many phrase hits
      {"models finite mixture", 2},           // no phrase: the chunks holding all three words
      {"mixture of many finite things", 3},   // few hits, a long query: ranked with every chunk by meaning
      {"Übergrößen-Modell", 4},               // an exact term with a hyphen
      {"bootstrap", 5},                       // one word, a few hits
      {"filler", 6},                          // one word every chunk holds
      {"fille", 7},                           // the start of a word: a hit only when not strict
      {"zebra", 0},                           // nothing: answered by meaning where a vector is given
  };
  const std::uint64_t top_ks[] = {1, 10, 60};
  for (const auto& q : queries) {
    for (const std::uint64_t top_k : top_ks) {
      for (const bool strict : {true, false}) {
        SCOPED_TRACE(::testing::Message() << q.text << " top_k=" << top_k << " strict=" << strict);
        const auto vector = unit_vector(q.axis, 0.3f);
        std::map<std::string, std::vector<std::string>> answers;
        for (const char* name : {"memory", "form", "scan"}) {
          const auto handle = *store::find_library(name);
          auto& a = answers[name];
          a.push_back(text_of(semantic_search_library(handle, vector, top_k)));
          a.push_back(text_of(hybrid_search_library(handle, vector, q.text, top_k, strict, disk_source(handle))));
          a.push_back(text_of(hybrid_search_library(handle, std::nullopt, q.text, top_k, strict, disk_source(handle))));
          a.push_back(text_of(search_across_libraries(vector, q.text, top_k, {name}, strict)));
          a.push_back(text_of(search_across_libraries_keyword_only(q.text, top_k, {name})));
          auto batch = keyword_batch({q.text, "finite mixture"}, top_k, {name}, strict);
          if (!batch) {
            a.push_back("error: " + batch.error());
          } else {
            for (const auto& list : *batch) a.push_back(text_of(list));
          }
        }
        const char* what[] = {"semantic", "hybrid", "hybrid without vector", "across libraries", "keyword",
                              "batch", "batch second query"};
        for (std::size_t k = 0; k < answers["memory"].size(); ++k) {
          EXPECT_EQ(answers["form"][k], answers["memory"][k]) << what[k] << " (search form)";
          EXPECT_EQ(answers["scan"][k], answers["memory"][k]) << what[k] << " (row scan)";
        }
      }
    }
  }
  // The disk searches went through the form and through the scan as meant.
  EXPECT_TRUE(fs::exists(store::search::disk_search_form_path(*store::library_db_path("form"))));
  EXPECT_FALSE(fs::exists(store::search::disk_search_form_path(*store::library_db_path("scan"))));
}

}  // namespace
}  // namespace papyrel::search
