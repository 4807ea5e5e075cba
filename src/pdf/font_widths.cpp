#include "pdf/font_widths.h"

#include <unordered_set>
#include <vector>

namespace papyrel::pdf {

// MuPDF reports failures by long jumps: the engine calls below sit in fz_try blocks that create no
// C++ object with a destructor; the C++ state lives in objects made before the blocks.

namespace {

constexpr int kLastSingleByteCode = 255;

struct FontWalk {
  std::vector<pdf_obj*> pending;  // resource dictionaries still to look at, each kept
  std::unordered_set<int> seen;   // indirect objects already looked at
  int looked_at = 0;              // objects looked at so far, up to kMaxFontWalkObjects
  int measured = 0;               // fonts loaded to be measured by their tables, up to kMaxFontsMeasured
};

// Whether the object is to be looked at: the walk's first look at it, within the walk's bound.
bool first_look(fz_context* ctx, FontWalk& walk, pdf_obj* obj) {
  if (walk.looked_at >= kMaxFontWalkObjects) return false;
  const int number = pdf_to_num(ctx, obj);
  if (number != 0 && !walk.seen.insert(number).second) return false;
  ++walk.looked_at;
  return true;
}

void push_resources(fz_context* ctx, FontWalk& walk, pdf_obj* resources) {
  if (!pdf_is_dict(ctx, resources) || !first_look(ctx, walk, resources)) return;
  walk.pending.push_back(pdf_keep_obj(ctx, resources));
}

bool is_simple(fz_context* ctx, pdf_obj* subtype) {
  return pdf_name_eq(ctx, subtype, PDF_NAME(Type1)) || pdf_name_eq(ctx, subtype, PDF_NAME(MMType1)) ||
         pdf_name_eq(ctx, subtype, PDF_NAME(TrueType)) || pdf_name_eq(ctx, subtype, PDF_NAME(Type3));
}

bool is_held_by_file(fz_context* ctx, pdf_obj* font) {
  pdf_obj* descriptor = pdf_dict_get(ctx, font, PDF_NAME(FontDescriptor));
  return pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile)) != nullptr ||
         pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile2)) != nullptr ||
         pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile3)) != nullptr;
}

// Before the interpreter loads the font: the engine keeps a loaded font for the document, so the
// content gets this one, measured by its table ("stretch to match PDF metrics"), from the first
// glyph on.
void measure_by_widths(fz_context* ctx, pdf_obj* resources, pdf_obj* font) {
  pdf_font_desc* desc = pdf_load_font(ctx, pdf_get_bound_document(ctx, font), resources, font);
  if (desc->font != nullptr && desc->font->width_table != nullptr) desc->font->flags.ft_stretch = 1;
  pdf_drop_font(ctx, desc);
}

void mend_font(fz_context* ctx, FontWalk& walk, pdf_obj* resources, pdf_obj* font) {
  pdf_obj* subtype = pdf_dict_get(ctx, font, PDF_NAME(Subtype));
  pdf_obj* widths = pdf_dict_get(ctx, font, PDF_NAME(Widths));
  if (!is_simple(ctx, subtype) || widths == nullptr) return;
  const bool type3 = pdf_name_eq(ctx, subtype, PDF_NAME(Type3));
  const int first = pdf_dict_get_int(ctx, font, PDF_NAME(FirstChar));
  const int last = pdf_dict_get_int(ctx, font, PDF_NAME(LastChar));
  const bool measures_codes = pdf_is_array(ctx, widths) && first >= 0 && first <= kLastSingleByteCode && first <= last;
  if (!measures_codes) {
    // A table that measures no code is no table: the font's own glyphs measure it. A Type 3 font
    // has no glyphs of another kind to measure it by.
    if (!type3) pdf_dict_del(ctx, font, PDF_NAME(Widths));
    return;
  }
  if (last > kLastSingleByteCode) pdf_dict_put_int(ctx, font, PDF_NAME(LastChar), kLastSingleByteCode);
  // A Type 3 font's glyphs are the file's own programs. Loading a font costs a little memory and
  // time, and a page's resources may name fonts its content never shows: a page loads a few.
  if (!type3 && !is_held_by_file(ctx, font) && walk.measured < kMaxFontsMeasured) {
    ++walk.measured;
    measure_by_widths(ctx, resources, font);
  }
}

void look_at_resources(fz_context* ctx, FontWalk& walk, pdf_obj* resources) {
  pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
  for (int i = 0, n = pdf_dict_len(ctx, fonts); i < n; ++i) {
    pdf_obj* font = pdf_dict_get_val(ctx, fonts, i);
    if (!pdf_is_dict(ctx, font) || !first_look(ctx, walk, font)) continue;
    // A font that cannot be loaded is left to the interpreter, which meets the same failure.
    fz_try(ctx) { mend_font(ctx, walk, resources, font); }
    fz_catch(ctx) {}
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type3)))
      push_resources(ctx, walk, pdf_dict_get(ctx, font, PDF_NAME(Resources)));
  }
  pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
  for (int i = 0, n = pdf_dict_len(ctx, xobjects); i < n; ++i) {
    pdf_obj* xobject = pdf_dict_get_val(ctx, xobjects, i);
    if (!first_look(ctx, walk, xobject)) continue;
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Subtype)), PDF_NAME(Form)))
      push_resources(ctx, walk, pdf_dict_get(ctx, xobject, PDF_NAME(Resources)));
  }
  pdf_obj* patterns = pdf_dict_get(ctx, resources, PDF_NAME(Pattern));
  for (int i = 0, n = pdf_dict_len(ctx, patterns); i < n; ++i) {
    pdf_obj* pattern = pdf_dict_get_val(ctx, patterns, i);
    if (!first_look(ctx, walk, pattern)) continue;
    if (pdf_dict_get_int(ctx, pattern, PDF_NAME(PatternType)) == 1)
      push_resources(ctx, walk, pdf_dict_get(ctx, pattern, PDF_NAME(Resources)));
  }
}

}  // namespace

void mend_page_font_widths(fz_context* ctx, pdf_obj* page) {
  FontWalk walk;
  fz_try(ctx) { push_resources(ctx, walk, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources))); }
  fz_catch(ctx) { return; }
  while (!walk.pending.empty()) {
    pdf_obj* resources = walk.pending.back();
    walk.pending.pop_back();
    // A dictionary that cannot be read is left as it is; the others are still looked at.
    fz_try(ctx) { look_at_resources(ctx, walk, resources); }
    fz_catch(ctx) {}
    pdf_drop_obj(ctx, resources);
  }
}

}  // namespace papyrel::pdf
