/*
 * Prints the page number, quality score, text source, issue codes and visible character count of
 * each page of the PDF named by DUMP_PDF, checking nothing.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include "pdf_import/text_extract.h"
namespace papyrel::pdf_import {
TEST(ZZDebug, Dump) {
  const char* p = std::getenv("DUMP_PDF");
  if (!p) GTEST_SKIP();
  auto merged = extract_structured_pages(p, false);
  for (auto& pg : merged->pages) { printf("page %u q=%.3f src=%s issues:", pg.page, pg.quality_score, text_source_type_name(pg.source_type)); for (auto& i: pg.quality_issues) printf(" %s", i.c_str()); auto s = count_text_stats(pg.text); printf(" nw=%lu\n", s.non_whitespace); }
}
}
