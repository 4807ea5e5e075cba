#include "chunking/chunker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "pdf/text_extract.h"

#include "support/temp_dir.h"
#include "utils/text.h"

namespace papyrel::chunking {
namespace {

namespace fs = std::filesystem;

using Span = std::pair<std::uint64_t, std::uint64_t>;

std::vector<Span> spans(const std::vector<Chunk>& chunks) {
  std::vector<Span> out;
  for (const auto& c : chunks) out.emplace_back(c.start_index, c.end_index);
  return out;
}

ChunkingOptions options(std::uint64_t max, std::uint64_t overlap, bool sections = true) {
  ChunkingOptions o;
  o.max_chunk_size = max;
  o.chunk_overlap = overlap;
  o.preserve_sections = sections;
  return o;
}

// A paragraph of `n` bytes: words of five letters separated by spaces, ending in a letter.
std::string words(std::size_t n, char letter = 'w') {
  std::string s;
  while (s.size() < n) s += (s.size() % 6 == 5) ? ' ' : letter;
  if (s.back() == ' ') s.back() = letter;
  return s;
}

// ---------------------------------------------------------------------------------------------
// The no-text-lost property: every byte that is not white space lies in some chunk, at its
// place: each chunk's content, read as paragraphs joined by "\n\n", is found in order in the page
// from the chunk's start on, and begins there.

// `page_chunks`: the chunks are chunk_page_text's for the whole page (so no fragments).
void expect_no_text_lost(std::string_view page, std::uint64_t base, const std::vector<Chunk>& chunks,
                         bool page_chunks = true) {
  std::vector<bool> covered(page.size(), false);
  for (const auto& c : chunks) {
    ASSERT_LE(c.start_index, c.end_index) << c.id;
    ASSERT_GE(c.start_index, base) << c.id;
    ASSERT_LE(c.end_index, base + page.size()) << c.id;
    // The content is exactly the chunk's span of the page, trimmed; and no chunk is a fragment
    // unless it is all the page gave.
    ASSERT_EQ(c.content, utils::trim(page.substr(c.start_index - base, c.end_index - c.start_index))) << c.id;
    if (page_chunks && chunks.size() > 1) {
      ASSERT_GE(count_visible_chars(c.content), kMinChunkVisibleChars) << c.id;
    }
    std::size_t cursor = c.start_index - base;
    bool first = true;
    std::size_t from = 0;
    while (from <= c.content.size()) {
      std::size_t brk = c.content.find("\n\n", from);
      std::string piece = utils::trim(c.content.substr(from, brk == std::string::npos ? std::string::npos : brk - from));
      if (!piece.empty()) {
        std::size_t at = page.find(piece, cursor);
        ASSERT_NE(at, std::string_view::npos) << c.id << ": content not found in order";
        if (first) {
          EXPECT_TRUE(utils::is_blank(page.substr(cursor, at - cursor))) << c.id << ": content not at start";
        }
        first = false;
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                  covered.begin() + static_cast<std::ptrdiff_t>(at + piece.size()), true);
        cursor = at + piece.size();
      }
      if (brk == std::string::npos) break;
      from = brk + 2;
    }
  }
  for (std::size_t pos = 0; pos < page.size();) {
    std::size_t start = pos;
    char32_t c = utils::next_code_point(page, pos);
    if (!utils::is_unicode_whitespace(c) && !covered[start]) {
      ADD_FAILURE() << "byte " << start << " is in no chunk: ..." << page.substr(start, 40) << "...";
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ChunkerEdges, EmptyAndWhiteSpacePages) {
  auto empty = chunk_page_text("", 4, "d", 77, std::nullopt);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].content, "");
  EXPECT_EQ(spans(empty), (std::vector<Span>{{77, 77}}));

  auto blank = chunk_page_text(std::string(500, ' '), 4, "d", 10, std::nullopt);
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].content, "");
  EXPECT_EQ(spans(blank), (std::vector<Span>{{10, 510}}));

  EXPECT_TRUE(chunk_page_text(std::string(1500, '\n'), 4, "d", 0, std::nullopt).empty());
}

TEST(ChunkerEdges, ShortPageIsOneTrimmedChunkOverTheWholePage) {
  const std::string page = "  \n" + words(895) + "\n ";
  ASSERT_EQ(page.size(), 900u);
  auto chunks = chunk_page_text(page, 2, "doc", 1000, std::nullopt);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, words(895));
  EXPECT_EQ(spans(chunks), (std::vector<Span>{{1000, 1900}}));
  EXPECT_EQ(chunks[0].id, "chunk-doc-2-0");
  EXPECT_FALSE(chunks[0].context_before || chunks[0].context_after || chunks[0].formatted_segments);
}

TEST(ChunkerEdges, IdsCountChunksOfTheCall) {
  const std::string page = words(700, 'a') + "\n\n" + words(700, 'b') + "\n\n" + words(700, 'c');
  auto chunks = chunk_page_text(page, 3, "d1", 0, std::nullopt);
  ASSERT_EQ(chunks.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].chunk_index, i);
  EXPECT_EQ(chunks[2].id, "chunk-d1-3-2");
}

TEST(ChunkerSections, HeadingLinesAcceptedAndRefused) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1 Introduction", true},
      {"2. Methods", true},
      {"2.1 Sample preparation", true},
      {"10.12. Results and discussion", true},
      {"123 Results", false},
      {"1. introduction", false},
      {"1.Introduction", false},
      {"3. Doing the experiments", false},
      {"4. Smith, Jones, and Lee", false},
      {"5. Results of 2019", false},
      {"6. J. Smith", false},
      {"7 Materials see doi 10.1000", false},
      {"8 " + std::string(71, 'A'), false},  // 73 bytes
      {"8 " + std::string(70, 'A'), true},   // 72 bytes
      {"9 One two three four five six seven eight nine ten", true},
      {"9 One two three four five six seven eight nine ten eleven", false},
  };
  for (const auto& [line, accepted] : cases) EXPECT_EQ(is_section_heading(line), accepted) << line;
}

TEST(ChunkerSections, SectionsStartAtTheirHeadingLines) {
  const std::string intro = "Preface text, long enough to stand as a chunk of its own.\n";
  const std::string s1 = "1 Introduction\n" + words(600, 'a') + "\n";
  const std::string s2 = "2 Methods\n" + words(600, 'b');
  auto chunks = chunk_page_text(intro + s1 + s2, 1, "d", 100, std::nullopt);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].content, "Preface text, long enough to stand as a chunk of its own.");
  EXPECT_EQ(chunks[1].start_index, 100 + intro.size());
  EXPECT_EQ(chunks[1].content.rfind("1 Introduction\n", 0), 0u);
  EXPECT_EQ(chunks[2].start_index, 100 + intro.size() + s1.size());

  // White space before the first heading is no section; offsets stay true.
  auto blank_intro = chunk_page_text("  \n\n" + s1 + s2, 1, "d", 0, std::nullopt);
  ASSERT_EQ(blank_intro.size(), 2u);
  EXPECT_EQ(blank_intro[0].start_index, 4u);
}

TEST(ChunkerShortChunks, FragmentsJoinTheirNeighbourWithExactOffsets) {
  const std::string body = words(990, 'a');
  struct Case {
    const char* name;
    std::string page;
    std::vector<Span> spans;  // base offset 0
  };
  const std::string header = "12\n\nThe R Package eRm\n\n";
  const std::vector<Case> cases = {
      // A running header and a page number before a long paragraph join the paragraph.
      {"header before", header + body + "\n\n" + words(500, 'b'),
       {{0, header.size() + body.size()}, {header.size() + body.size() + 2, header.size() + body.size() + 502}}},
      // A page number after the last paragraph joins the chunk before it.
      {"footer after", body + "\n\n" + words(500, 'b') + "\n\nPage 7\n",
       {{0, body.size()}, {body.size() + 2, body.size() + 2 + 500 + 2 + 6}}},
      // A page that is all fragments stays one chunk over all of it.
      {"only fragments", "a" + std::string(1500, ' ') + "b", {{0, 1502}}},
      // A short page is one chunk, however short.
      {"short page", "6", {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = chunk_page_text(c.page, 2, "d", 0, std::nullopt);
    EXPECT_EQ(spans(chunks), c.spans);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].chunk_index, i);
      EXPECT_EQ(chunks[i].id, "chunk-d-2-" + std::to_string(i));
    }
    expect_no_text_lost(c.page, 0, chunks);
  }
}

TEST(ChunkerPacking, PackedChunkSpansItsParagraphsAsPrinted) {
  // Paragraphs set apart by more than one blank line: the chunk keeps the page's own text, so its
  // span ends where its last paragraph ends.
  const std::string page = words(300, 'a') + "\n\n\n" + words(300, 'b') + "\n \n\n" + words(900, 'c');
  auto chunks = chunk_paragraphs(page, 1, "d", 0, 10, 1000, 200);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, words(300, 'a') + "\n\n\n" + words(300, 'b'));
  EXPECT_EQ(spans(chunks)[0], (Span{10, 10 + 603}));
}

TEST(ChunkerSections, TooManyCandidatesOrSectionsDropTheSectionPass) {
  // 257 candidate lines, each a valid heading, with short text under it.
  std::string many;
  for (int i = 0; i < 257; ++i) many += std::to_string(i % 90 + 1) + " Heading\nbody text here.\n\n";
  const auto flat = chunk_by_sections(many, 1, "d", 0, 1000, 200, false);
  EXPECT_EQ(chunk_by_sections(many, 1, "d", 0, 1000, 200, true), flat);

  // 15 sections on a 1,000-byte page (L = 12): packed as paragraphs instead.
  std::string sections;
  for (int i = 1; i <= 15; ++i) sections += std::to_string(i) + " Part\nshort body.\n\n";
  sections.resize(1000, ' ');
  EXPECT_EQ(chunk_count_limit(1000), 12u);
  EXPECT_EQ(chunk_count_limit(3000), 20u);
  EXPECT_EQ(chunk_by_sections(sections, 1, "d", 0, 1000, 200, true),
            chunk_by_sections(sections, 1, "d", 0, 1000, 200, false));
}

TEST(ChunkerFallbacks, TooManySectionedChunksFallBackToParagraphs) {
  // Eleven tiny sections and one with two paragraphs of 600 bytes: 13 chunks by sections, more
  // than L = 12, while packing the page by paragraphs gives a few.
  std::string page;
  for (int i = 1; i <= 11; ++i) page += std::to_string(i) + " Heading\nshort.\n\n";
  page += "12 Last\n" + words(600, 'a') + "\n\n" + words(600, 'b');
  ASSERT_EQ(chunk_count_limit(page.size()), 12u);
  EXPECT_EQ(chunk_by_sections(page, 1, "d", 0, 1000, 200, true).size(), 13u);
  const auto by_paragraphs = chunk_by_sections(page, 1, "d", 0, 1000, 200, false);
  EXPECT_LE(by_paragraphs.size(), 12u);
  EXPECT_EQ(chunk_page_text(page, 1, "d", 0, std::nullopt), by_paragraphs);
}

TEST(ChunkerFallbacks, TooManyChunksFallBackToWindowsFromIndexZero) {
  // 30 paragraphs of 100 bytes, each its own section by a heading, with a small maximum: sections
  // and packing give more than L = 20 chunks, so the page is cut by windows alone.
  std::string page;
  for (int i = 0; i < 30; ++i) page += words(97) + "\n\n\n";
  page.resize(3000, ' ');
  auto chunks = chunk_page_text(page, 1, "d", 0, options(64, 0));
  const auto windows = split_large_paragraph(page, 1, "d", 0, 0, 64, 0);
  EXPECT_EQ(chunks, windows);
  EXPECT_EQ(chunks.front().chunk_index, 0u);
  EXPECT_GT(chunks.size(), 20u);
}

TEST(ChunkerOptions, LimitsOfTheSettings) {
  auto eff = effective_chunking(options(10, 50));
  EXPECT_EQ(eff.max_chunk_size, 64u);
  EXPECT_EQ(eff.chunk_overlap, 21u);
  eff = effective_chunking(std::nullopt);
  EXPECT_EQ(eff.max_chunk_size, 1000u);
  EXPECT_EQ(eff.chunk_overlap, 200u);
  EXPECT_TRUE(eff.preserve_sections);

  // No overlap: windows start exactly max bytes apart.
  const std::string text(300, 'x');
  auto chunks = split_large_paragraph(text, 1, "d", 0, 0, 100, 0);
  EXPECT_EQ(spans(chunks), (std::vector<Span>{{0, 100}, {100, 200}, {200, 300}}));
}

TEST(ChunkerPacking, ParagraphsPackUpToTheMaximum) {
  const std::string p1 = words(500, 'a'), p3 = words(300, 'c');
  const std::string exact = p1 + "\n\n" + words(498, 'b') + "\n\n" + p3;
  auto two = chunk_paragraphs(exact, 1, "d", 0, 0, 1000, 200);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].content.size(), 1000u);
  EXPECT_EQ(spans(two), (std::vector<Span>{{0, 1000}, {1002, 1302}}));

  const std::string over = p1 + "\n\n" + words(499, 'b') + "\n\n" + p3;
  auto split = chunk_paragraphs(over, 1, "d", 0, 0, 1000, 200);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].content, p1);
  EXPECT_EQ(split[1].content, words(499, 'b') + "\n\n" + p3);
  EXPECT_EQ(split[1].start_index, 502u);
}

TEST(ChunkerPacking, RepeatedParagraphGetsItsOwnOffsets) {
  const std::string p = words(600, 'r');
  const std::string section = p + "\n\n" + words(600, 'q') + "\n\n" + p;
  auto chunks = chunk_paragraphs(section, 1, "d", 0, 50, 1000, 200);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].content, p);
  EXPECT_EQ(chunks[2].start_index, 50 + section.size() - p.size());
  expect_no_text_lost(section, 50, chunks, false);
}

TEST(ChunkerWindows, WindowsWithoutBreakCharacters) {
  const std::string text(150, 'x');
  auto chunks = split_large_paragraph(text, 1, "d", 0, 0, 64, 21);
  EXPECT_EQ(spans(chunks), (std::vector<Span>{{0, 64}, {43, 107}, {86, 150}, {129, 150}}));
}

TEST(ChunkerWindows, TheFinalWordIsKept) {
  // Ends with a full stop, and with a word after a space close to the end: both stay in a chunk.
  for (std::string tail : {". End.", " final"}) {
    const std::string text = words(1500) + tail;
    auto chunks = split_large_paragraph(text, 1, "d", 0, 0, 1000, 200);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().end_index, text.size()) << tail;
    expect_no_text_lost(text, 0, chunks, false);
  }
}

TEST(ChunkerWindows, SmallOverlapLeavesNoGaps) {
  // Breaks everywhere; an overlap below 100 bytes used to leave bytes between windows.
  const std::string text = words(5000);
  for (std::uint64_t overlap : {0u, 10u, 50u, 99u, 100u, 200u}) {
    auto chunks = split_large_paragraph(text, 1, "d", 0, 0, 300, overlap);
    for (std::size_t i = 1; i < chunks.size(); ++i)
      EXPECT_LE(chunks[i].start_index, chunks[i - 1].end_index) << "overlap " << overlap << " window " << i;
    expect_no_text_lost(text, 0, chunks, false);
  }
}

TEST(ChunkerWindows, FullWindowsStillEndAtTheLastBreak) {
  // With the defaults a full window ends at its rightmost break in the last 100 bytes.
  const std::string text = words(2500);
  auto chunks = split_large_paragraph(text, 1, "d", 0, 0, 1000, 200);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].end_index, text.rfind(' ', 999));
  EXPECT_EQ(chunks[1].start_index, 800u);
}

TEST(ChunkerWindows, MultiByteCharactersAreNeverCut) {
  std::string text;
  while (text.size() < 400) text += "\xCE\xB1\xCE\xB2\xE4\xB8\xAD";  // αβ中, no break characters
  auto chunks = split_large_paragraph(text, 1, "d", 0, 0, 64, 21);
  for (const auto& c : chunks) {
    EXPECT_EQ(utils::to_valid_utf8(c.content), c.content);
    EXPECT_NE(static_cast<unsigned char>(text[c.start_index]) & 0xC0, 0x80u);
  }
  expect_no_text_lost(text, 0, chunks, false);
}

// Captures what a call writes to standard error.
std::string capture_stderr(const std::function<void()>& body) {
  testing::TempDir dir;
  const fs::path file = dir / "stderr.txt";
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return testing::read_text(file);
}

TEST(ChunkerDiagnostics, SwitchOnlyForExactValues) {
  const std::string paragraph = words(2500);
  setenv("PAPYREL_VERBOSE_CHUNKING", "1", 1);
  std::string on = capture_stderr([&] { split_large_paragraph(paragraph, 1, "d", 0, 0, 1000, 200); });
  EXPECT_NE(on.find("[CHUNKING-SPLIT-PARA] Splitting paragraph of 2500 chars into chunks of max 1000 chars ==="),
            std::string::npos)
      << on;
  EXPECT_NE(on.find("[CHUNKING-SPLIT-PARA] Split paragraph into 4 chunks in 4 iterations ==="), std::string::npos)
      << on;
  EXPECT_EQ(on.find("Iteration"), std::string::npos);
  EXPECT_EQ(on.rfind("\n=== [", 0), 0u);
  for (const char* off : {"True", "yes"}) {
    setenv("PAPYREL_VERBOSE_CHUNKING", off, 1);
    EXPECT_EQ(capture_stderr([&] { split_large_paragraph(paragraph, 1, "d", 0, 0, 1000, 200); }), "") << off;
  }
  unsetenv("PAPYREL_VERBOSE_CHUNKING");
}

// ---------------------------------------------------------------------------------------------
// The property over many pages.

TEST(ChunkerProperty, SyntheticPagesLoseNoText) {
  std::mt19937 rng(12345);
  const std::vector<std::string> pieces = {"word", "x", "Résumé", "中文", ".", ",", " ", " ", " ", "\n", "\n\n",
                                           "\n\n\n", "\n \n", "\t", "1 Introduction\n", "2.1 Methods\n",
                                           "References 2019.", "(see Fig. 3)", "αβγ", "http://example.org/a"};
  const std::vector<ChunkingOptions> settings = {ChunkingOptions{}, options(64, 21), options(64, 0),
                                                 options(300, 50), options(900, 120, false), options(128, 99)};
  for (int round = 0; round < 300; ++round) {
    std::string page;
    const std::size_t target = std::uniform_int_distribution<std::size_t>(0, 6000)(rng);
    const bool long_words = round % 5 == 0;
    while (page.size() < target) {
      if (long_words && rng() % 7 == 0)
        page += std::string(std::uniform_int_distribution<int>(50, 400)(rng), 'z');
      else
        page += pieces[rng() % pieces.size()];
    }
    const auto& opts = settings[static_cast<std::size_t>(round) % settings.size()];
    auto chunks = chunk_page_text(page, 1, "d", 1000, opts);
    SCOPED_TRACE(round);
    expect_no_text_lost(page, 1000, chunks);
    for (std::size_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(chunks[i].chunk_index, i);
    if (HasFailure()) return;
  }
}

// Page texts of the real sample papers, as the import extracts them.
std::vector<std::string> sample_pages(const fs::path& pdf) {
  auto pages = pdf::extract_text_by_pages(pdf.string());
  return pages ? std::move(*pages) : std::vector<std::string>{};
}

TEST(ChunkerProperty, RealPaperPagesLoseNoText) {
  const fs::path dir = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "sample papers not found under " << dir;
  std::size_t pages_checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".pdf") continue;
    std::uint64_t base = 0;
    for (const auto& page : sample_pages(entry.path())) {
      SCOPED_TRACE(entry.path().filename().string() + " page " + std::to_string(pages_checked));
      for (const auto& opts : {std::optional<ChunkingOptions>{}, std::optional<ChunkingOptions>(options(900, 120, false)),
                               std::optional<ChunkingOptions>(options(200, 40))}) {
        auto chunks = chunk_page_text(page, 1, "d", base, opts);
        expect_no_text_lost(page, base, chunks);
        if (HasFailure()) return;
      }
      base += page.size();
      ++pages_checked;
    }
  }
  EXPECT_GT(pages_checked, 100u);
}

}  // namespace
}  // namespace papyrel::chunking
