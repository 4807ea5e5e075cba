// Code point ranges that text heuristics test characters against. The CJK ideograph tests differ
// on purpose — a caller's range decides how it counts or spaces text — so each range set has its
// own name and its callers keep exactly the range they were tuned with.
#pragma once

namespace papyrel::utils {

// CJK ideographs: Extension A (U+3400..U+4DBF), the Unified block (U+4E00..U+9FFF) and the
// Compatibility block (U+F900..U+FAFF).
inline bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// The ranges of is_cjk_ideograph plus Extension B (U+20000..U+2A6DF).
inline bool is_cjk_ideograph_with_ext_b(char32_t c) { return is_cjk_ideograph(c) || (c >= 0x20000 && c <= 0x2A6DF); }

// The CJK Unified Ideographs block alone (U+4E00..U+9FFF).
inline bool is_cjk_unified_block(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

}  // namespace papyrel::utils
