// The span filter: drops raw suggestions that do not look like local corrections before they are
// post-processed. All spans of a sentence go when its correction differs too much from it; single
// spans go when they cut through a word, split a word into several, change a word too much, echo
// an unrelated word of the sentence or glue onto a neighbouring word.
#pragma once

#include <string_view>
#include <vector>

#include "grammar/diff.h"

namespace papyrel::grammar {

// The spans (UTF-16 offsets of `sentence`) that pass, in input order.
std::vector<GecRawSpan> filter_gec_spans(std::string_view sentence, std::string_view correction,
                                         const std::vector<GecRawSpan>& spans);

// The per-span tests, in order; the first failure rejects.
bool keep_span_at_word_boundaries(std::string_view sentence, const GecRawSpan& span);

}  // namespace papyrel::grammar
