// The sample papers whose pages 1 and 2 judge OCR, by kind of layout: journal and conference
// templates set in two columns, templates in one column, and statistics papers in one column
// (title pages, running text, code in typewriter type, small-type footnotes). The OCR recall test
// and the OCR benchmark read the same pages, so the benchmark's comparison with another OCR
// program is made on the pages the test holds to its floors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace papyrel::testing {

struct OcrSampleKind {
  const char* name;
  std::filesystem::path folder;  // under the shared test data
  std::vector<std::string> papers;
};

inline std::vector<OcrSampleKind> ocr_sample_kinds(const std::filesystem::path& testdata) {
  const auto templates = testdata / "publisher-templates" / "pdf";
  return {
      {"two-column", templates,
       {"acmart__samples__sample-acmtog.pdf", "acmart__samples__sample-sigconf.pdf",
        "asmeconf__asmeconf-template.pdf", "asmejour__asmejour-template.pdf", "jacow__JACoW_LaTeX_A4.pdf",
        "quantumarticle__quantum-template.pdf", "revtex4-1__sample__aip__aipsamp.pdf",
        "revtex4-1__sample__aps__apssamp.pdf"}},
      {"one-column", templates,
       {"aastex__sample631.pdf", "acmart__samples__sample-acmsmall.pdf", "aiaa__template_basic.pdf",
        "aomart__aomsample.pdf", "jmlr__pmlr-sample.pdf", "nwejm__examples__article-in-english.pdf",
        "pracjourn__pjsample.pdf"}},
      {"papers", testdata / "rvignettes-jss" / "pdf",
       {"AER__AER.pdf", "clue__clue.pdf", "eRm__eRm.pdf", "flexmix__flexmix-intro.pdf", "network__networkVignette.pdf",
        "pscl__countreg.pdf", "sandwich__sandwich.pdf", "xts__xts-faq.pdf"}},
  };
}

// A scanner's resolution: about 200 dots per inch across a Letter or A4 page.
inline constexpr std::uint32_t kOcrSampleScanWidth = 1700;

}  // namespace papyrel::testing
