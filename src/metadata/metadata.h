// Paper metadata: the choice of a paper's title and abstract at import among sources of unequal
// quality (heuristics on the page text, the PDF Info title, a second text engine, cover OCR). The
// per-PDF record and the library's `info.json` that keeps it are in metadata/info_json.h, included
// here because every user of the metadata reads or writes that record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/info_json.h"
#include "metadata/title_block.h"
#include "pdf/structured_page.h"

namespace papyrel::metadata {

// ---------------------------------------------------------------------------------------------
// Title and abstract choice at import
// ---------------------------------------------------------------------------------------------

// Alphanumeric characters only, fully lower-cased: the comparison form of titles.
std::string normalize_for_match(std::string_view text);
bool is_plausible_title(std::string_view text);
bool is_plausible_abstract(std::string_view text);
// A title read from the OCR text of a whole page: plausible, none of the lines a title never is
// (an author, affiliation, e-mail or date line, a numbered heading, a clause with a verb), not a
// line broken at a hyphen, and not ending in a list of names (the author line run on).
bool is_plausible_ocr_title(std::string_view text);
// A title assembled from the first lines of one page (used on OCR output).
std::optional<std::string> title_from_leading_lines(std::string_view text);
// The same from lines read by OCR whose boxes (page fractions) are known where `bbox` is set. The
// boxes give each line's type size (its height for the ascenders and descenders its letters have,
// and its width for its letters) and its gap to the line above: lines above the title in smaller
// type (a version, running or status line) are passed over, a line in the title's type right under
// it continues the title whatever its words (a last line of two capitalised words, one short
// word), and a line in smaller type ends it (the author line). Lines without boxes are judged by
// their words alone, as title_from_leading_lines does.
std::optional<std::string> title_from_ocr_lines(const std::vector<pdf::StructuredLine>& lines);
// The lines of an OCR text, without boxes.
std::vector<pdf::StructuredLine> ocr_lines_from_text(std::string_view text);
std::string choose_document_title(const std::optional<std::string>& heuristic,
                                  const std::optional<std::string>& info,
                                  const std::optional<std::string>& second, std::string_view window,
                                  std::string_view fallback);

// A provider yields a text or nothing (failure, time-out, no engine). An empty std::function
// counts as a provider that yields nothing.
using TextProvider = std::function<std::optional<std::string>()>;
// The same for lines read by OCR.
using OcrLinesProvider = std::function<std::optional<std::vector<pdf::StructuredLine>>()>;

struct TitleAndAbstract {
  std::string title;
  std::optional<std::string> abstract;
  bool from_fallback = false;  // no source gave a title: `title` is the fallback title
};

struct TitleSources {
  std::vector<std::string> pages;          // page texts in page order
  std::optional<std::string> info_title;   // the PDF Info dictionary's Title
  std::optional<std::string> info_author;  // and its Author: names a byline on the page repeats
  std::string fallback_title;              // file stem, or "Document <n>"
  // The laid-out first page (its title block in the largest type, its lines with their type
  // sizes); absent when the text layer could not be laid out.
  std::optional<FirstPageLayout> first_page;
  TextProvider alternate_first_page;       // first page from the second text engine
  OcrLinesProvider cover_ocr_lines;        // OCR of the cover's title band, lines with their boxes
};

// A plausible title block is the title. Otherwise the heuristic title, the Info title, the second
// engine's title and the cover OCR compete as choose_document_title rules; an Info title printed on
// the first pages as a line or block of its own wins whatever its length. Each provider is called
// at most once, and only when the earlier sources are not good enough. A page of a table of
// contents is no source of the title.
TitleAndAbstract choose_title_and_abstract(const TitleSources& sources);

}  // namespace papyrel::metadata
