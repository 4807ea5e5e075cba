/*
 * Flattens the child nodes of a paragraph into one list of items. `collect_paragraph_inlines` sets
 * the cap and feeds each child to an `InlineConverter`. There `convert_node` opens the
 * paragraph-level wrappers, and runs and equations go through `take`, which counts them and sends
 * those past the cap to a scratch list. `convert_run_child` then turns the content of a run into
 * items; a drawing is tried as MathML alt text before it is read as pictures. Warnings gather in
 * the list shared through the context, and the run budget there is lowered after the last child,
 * so a paragraph's cap depends on those read before it.
 */
#include "docx/import/xml/inline.h"

#include <fmt/format.h>

#include "docx/import/xml/alt_text.h"
#include "docx/import/xml/runs.h"
#include "math/mathml_to_latex.h"
#include "math/omml_to_latex.h"
#include "math/xml_names.h"
#include "pdf/text_cleanup.h"
#include "utils/text.h"

namespace papyrel::docx {

namespace {

// Three picture warnings for three cases: a run that holds a live drawing but yields no item, a
// relationship id with no stored asset, and a picture element with no relationship id at all.
constexpr std::string_view kDrawingsWarning = "Skipped one or more Word drawings that are not importable images.";
constexpr std::string_view kUnsafeImageWarning = "Skipped one or more Word images that could not be imported safely.";
constexpr std::string_view kNoRelIdWarning =
    "Skipped one or more Word images whose relationship id could not be read.";

struct RunFlags {
  bool bold = false;
  bool italic = false;
  bool superscript = false;
  bool subscript = false;
};

DocxTextItem text_item(std::string text, const RunFlags& flags) {
  DocxTextItem item;
  item.text = std::move(text);
  item.bold = flags.bold;
  item.italic = flags.italic;
  item.superscript = flags.superscript;
  item.subscript = flags.subscript;
  return item;
}

bool is_word_any(pugi::xml_node node, std::initializer_list<std::string_view> names) {
  if (math::element_ns(node) != math::XmlNs::Word) return false;
  const std::string_view local = math::local_name(node);
  for (auto name : names)
    if (local == name) return true;
  return false;
}

// Whether a drawing, picture or object outside deleted text lies below `run`.
bool has_live_drawing(pugi::xml_node run) {
  bool found = false;
  math::for_each_element(run, false, [&](pugi::xml_node n) {
    if (!is_word_any(n, {"drawing", "pict", "object"})) return true;
    // The climb stops at `run`, so only a `del` between the run and the drawing rules it out. A
    // deleted drawing does not end the walk: a live one after it still counts.
    for (auto up = n; up && up != run; up = up.parent())
      if (math::is_word_element(up, "del")) return true;
    found = true;
    return false;
  });
  return found;
}

class InlineConverter {
 public:
  // `context` is kept by reference and must outlive the converter. One converter serves one
  // paragraph, since the run counts are never reset.
  InlineConverter(const DocxInlineContext& context, std::size_t max_runs) : context_(context), max_runs_(max_runs) {}

  // Runs and equations that show something, those past the paragraph's cap included (they are
  // only counted).
  std::size_t runs_met() const { return runs_met_; }

  // Paragraph-level nodes.
  void convert_node(pugi::xml_node node, int depth, DocxInlineItems& out) {
    if (!math::is_element(node)) return;
    // The depth grows by one with each wrapper, which bounds the recursion. Past the limit the
    // whole subtree gives its `w:t` text as one unformatted item instead of being walked.
    if (depth > math::kMaxXmlDepth) return take_as_plain_text(node, RunFlags{}, out);
    // `moveFrom` has no branch in this method and yields nothing at normal depth, so moved text
    // appears at its `moveTo` only.
    if (math::is_word_element(node, "del")) return;
    // Wrappers whose runs are ordinary visible text.
    if (is_word_any(node, {"ins", "moveTo", "smartTag", "customXml", "bdo", "dir", "fldSimple"})) {
      for (auto child = node.first_child(); child; child = child.next_sibling()) convert_node(child, depth + 1, out);
      return;
    }
    if (math::is_word_element(node, "r")) return convert_run(node, depth, out);
    if (math::is_word_element(node, "hyperlink")) return convert_hyperlink(node, depth, out);
    if (math::is_word_element(node, "sdt")) {
      if (auto content = math::first_word_child(node, "sdtContent"))
        for (auto child = content.first_child(); child; child = child.next_sibling())
          convert_node(child, depth + 1, out);
      return;
    }
    if (math::is_math_element(node, "oMathPara")) return add_math(node, true, out);
    if (math::is_math_element(node, "oMath")) return add_math(node, false, out);
  }

 private:
  void take_as_plain_text(pugi::xml_node node, const RunFlags& flags, DocxInlineItems& out) {
    push_warning_unique(context_.warnings, math::kDeepNestingWarning);
    std::string text = math::subtree_text(node, "t", math::XmlNs::Word);
    if (!text.empty()) out.emplace_back(text_item(pdf::normalize_extracted_chars(text), flags));
  }

  // Converts one run or equation with `convert`. Only one that adds items counts toward the
  // paragraph's cap: empty runs (no text, formatting alone, field codes, a blank equation) cost
  // nothing kept, so a million of them before the text do not push the text past the cap. Past the
  // cap a run goes into a scratch list only to learn whether it shows anything, its text and
  // equations marked there without being converted.
  template <typename Convert>
  void take(DocxInlineItems& out, Convert&& convert) {
    // With a cap of 2 and the runs "a", empty, "b", "c", the first and third are kept, the empty
    // one leaves both counts alone, and "c" goes to `scratch_`: `runs_met_` ends at 3 and
    // `runs_kept_` at 2. The flag is set anew for each run or equation and read by the converting
    // methods below.
    counting_ = runs_kept_ >= max_runs_;
    DocxInlineItems& into = counting_ ? scratch_ : out;
    const std::size_t before = into.size();
    convert(into);
    if (into.size() == before) return;
    ++runs_met_;
    if (counting_) {
      // Emptied here so that `scratch_` is empty whenever the next `take` measures it, and never
      // holds more than one run.
      scratch_.clear();
    } else {
      ++runs_kept_;
    }
  }

  void add_math(pugi::xml_node node, bool display, DocxInlineItems& out) {
    take(out, [&](DocxInlineItems& into) { add_math_items(node, display, into); });
  }

  void add_math_items(pugi::xml_node node, bool display, DocxInlineItems& out) {
    if (counting_) {
      if (node.first_child()) out.emplace_back(DocxInlineMathItem{});
      return;
    }
    bool deep = false;
    std::string latex = math::omml_math_to_latex(node, &deep);
    if (deep) push_warning_unique(context_.warnings, math::kDeepNestingWarning);
    if (utils::is_blank(latex)) return;
    if (display) {
      out.emplace_back(DocxDisplayMathItem{std::move(latex), true});
    } else {
      out.emplace_back(DocxInlineMathItem{std::move(latex), true});
    }
  }

  void convert_run(pugi::xml_node run, int depth, DocxInlineItems& out) {
    take(out, [&](DocxInlineItems& into) { convert_run_items(run, depth, into); });
  }

  void convert_run_items(pugi::xml_node run, int depth, DocxInlineItems& out) {
    RunFlags flags;
    if (auto props = math::first_word_child(run, "rPr")) {
      // Word keeps separate toggles for complex scripts (`bCs`, `iCs`). Either one is enough, so
      // `b` with "val" "0" beside a plain `bCs` still gives bold.
      flags.bold = read_run_toggle(props, "b") || read_run_toggle(props, "bCs");
      flags.italic = read_run_toggle(props, "i") || read_run_toggle(props, "iCs");
      if (auto align = math::first_word_child(props, "vertAlign")) {
        const auto val = math::attribute(align, "val");
        flags.superscript = val && *val == "superscript";
        flags.subscript = val && *val == "subscript";
      }
    }
    const std::size_t before = out.size();
    for (auto child = run.first_child(); child; child = child.next_sibling())
      convert_run_child(child, flags, depth + 1, out);
    // An unchanged size means that no child gave an item. A run whose only drawing is deleted
    // gives no warning, since `has_live_drawing` passes over it.
    if (out.size() == before && has_live_drawing(run)) push_warning_unique(context_.warnings, kDrawingsWarning);
  }

  void convert_hyperlink(pugi::xml_node link, int depth, DocxInlineItems& out) {
    // The link's items are gathered apart from `out` so that target and anchor can be set on them
    // alone. Runs inside still pass through `take`, which counts them toward the paragraph's cap.
    DocxInlineItems items;
    for (auto child = link.first_child(); child; child = child.next_sibling()) convert_node(child, depth + 1, items);
    std::optional<std::string> target;
    if (auto id = math::attribute(link, "id")) {
      auto it = context_.hyperlink_targets.find(std::string(*id));
      if (it != context_.hyperlink_targets.end()) target = it->second;
    }
    std::optional<std::string> anchor;
    if (auto value = math::attribute(link, "anchor")) {
      std::string trimmed = utils::trim(*value);
      if (!trimmed.empty()) anchor = std::move(trimmed);
    }
    // The outermost hyperlink decides the target of everything inside it.
    for (auto& item : items) {
      if (auto* text = std::get_if<DocxTextItem>(&item)) {
        // Inner links are done first, so this overwrites what they set, even with an empty target.
        text->hyperlink = target;
        text->anchor = anchor;
      }
      out.push_back(std::move(item));
    }
  }

  void convert_run_child(pugi::xml_node node, const RunFlags& flags, int depth, DocxInlineItems& out) {
    if (!math::is_element(node)) return;
    if (depth > math::kMaxXmlDepth) return take_as_plain_text(node, flags, out);
    if (math::is_word_element(node, "del")) return;
    if (is_word_any(node, {"ins", "moveTo"})) {
      for (auto child = node.first_child(); child; child = child.next_sibling())
        convert_run_child(child, flags, depth + 1, out);
      return;
    }
    // The branches of `AlternateContent` describe the same content for different readers, so just
    // one is read: the first `Choice`, or the first `Fallback` when there is no `Choice`. Reading
    // both could import a picture twice.
    if (math::is_named(node, "AlternateContent")) {
      auto chosen = math::first_child_where(node, [](pugi::xml_node c) { return math::is_named(c, "Choice"); });
      if (!chosen)
        chosen = math::first_child_where(node, [](pugi::xml_node c) { return math::is_named(c, "Fallback"); });
      if (!chosen) return;
      for (auto child = chosen.first_child(); child; child = child.next_sibling())
        convert_run_child(child, flags, depth + 1, out);
      return;
    }
    // Calls `add_math_items` and not `add_math`: the enclosing run is already inside `take`, and a
    // nested call would count the equation a second time and could empty `scratch_` under the
    // outer one.
    if (math::is_math_element(node, "oMath")) return add_math_items(node, false, out);
    if (math::is_word_element(node, "t")) {
      const std::string_view text = math::first_text(node);
      if (counting_) {
        if (!text.empty()) out.emplace_back(DocxTextItem{});
        return;
      }
      if (looks_like_formula(text)) {
        out.emplace_back(DocxInlineMathItem{std::string(text)});
        return;
      }
      std::string shown = pdf::normalize_extracted_chars(text);
      if (!shown.empty()) out.emplace_back(text_item(std::move(shown), flags));
      return;
    }
    // A carriage return inside a run is a line break like `w:br`.
    if (is_word_any(node, {"br", "cr"})) {
      out.emplace_back(DocxLineBreakItem{});
      return;
    }
    if (math::is_word_element(node, "noBreakHyphen")) {
      out.emplace_back(text_item("\u2011", flags));
      return;
    }
    if (math::is_word_element(node, "tab")) {
      out.emplace_back(text_item("\t", flags));
      return;
    }
    if (is_word_any(node, {"footnoteReference", "endnoteReference"})) {
      const auto id = math::attribute(node, "id");
      if (!id) return;
      const std::string trimmed = utils::trim(*id);
      if (trimmed.empty()) return;
      // An id of " 3 " gives a superscript "[3]", the form in which `convert_docx_notes_part`
      // opens a note's first paragraph. Bold and italic stay; subscript is cleared so that the
      // marker is never both.
      RunFlags marker = flags;
      marker.superscript = true;
      marker.subscript = false;
      out.emplace_back(text_item("[" + trimmed + "]", marker));
      return;
    }
    if (is_word_any(node, {"drawing", "pict", "object"})) {
      // A `del` inside the paragraph was already turned back on the way down; this also catches
      // one above the paragraph itself.
      if (has_deleted_ancestor(node)) return;
      if (auto latex = read_drawing_alt_math(node, context_.warnings)) {
        out.emplace_back(DocxInlineMathItem{std::move(*latex), true});
        return;
      }
      for (auto& item : convert_drawing_images(node, context_.image_targets, context_.warnings))
        out.push_back(std::move(item));
    }
  }

  const DocxInlineContext& context_;
  std::size_t max_runs_;
  std::size_t runs_met_ = 0;
  std::size_t runs_kept_ = 0;
  bool counting_ = false;    // the run being read lies past the cap
  DocxInlineItems scratch_;  // a run past the cap, dropped once counted
};

// The opening words of what a paragraph kept, to name it in a warning.
std::string opening_text(const DocxInlineItems& items) {
  // Gathering stops once the text passes this many code points, so a long paragraph is not joined
  // in full. Equations and pictures add no words.
  constexpr std::size_t kChars = 40;
  std::string text;
  for (const auto& item : items) {
    if (const auto* t = std::get_if<DocxTextItem>(&item)) text += t->text;
    if (utils::count_code_points(text) > kChars) break;
  }
  std::string shown = utils::truncate_chars(utils::trim(text), kChars);
  if (shown.size() < utils::trim(text).size()) shown += "\u2026";
  return shown;
}

}  // namespace

bool read_run_toggle(pugi::xml_node run_properties, std::string_view name) {
  auto toggle = math::first_word_child(run_properties, name);
  if (!toggle) return false;
  const auto val = math::attribute(toggle, "val");
  if (!val) return true;
  return *val != "false" && *val != "0";
}

bool has_deleted_ancestor(pugi::xml_node node) {
  for (auto up = node.parent(); up; up = up.parent())
    if (math::is_word_element(up, "del")) return true;
  return false;
}

std::optional<std::string> read_drawing_alt_math(pugi::xml_node drawing, DocxWarnings& warnings) {
  const auto alt = read_docx_image_alt_text(drawing);
  if (!alt) return std::nullopt;
  const auto mathml = mathml_from_alt_text(alt->descr);
  if (!mathml) return std::nullopt;
  const std::string text = utils::trim(*mathml);
  if (text.empty() || text.front() != '<') return std::nullopt;
  pugi::xml_document doc;
  if (!math::parse_ooxml_text(doc, text)) return std::nullopt;
  bool deep = false;
  std::string latex = utils::trim(math::mathml_to_latex(doc.document_element(), &deep));
  if (deep) push_warning_unique(warnings, math::kDeepNestingWarning);
  if (latex.empty()) return std::nullopt;
  return latex;
}

bool is_picture_file_name(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {".png", ".jpg",  ".jpeg", ".gif", ".bmp", ".tif", ".tiff",
                                                     ".emf", ".wmf", ".svg",  ".webp", ".heic", ".jfif"};
  const std::string lower = utils::ascii_lower(name);
  for (auto ext : kExtensions)
    if (lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
  return false;
}

DocxInlineItems convert_drawing_images(pugi::xml_node drawing, const DocxTargets& image_targets,
                                       DocxWarnings& warnings) {
  // Each element is asked for its description, then its title, then its name, and the first useful
  // one ends the walk, so an earlier element's name beats a later element's description.
  std::optional<std::string> caption;
  math::for_each_element(drawing, false, [&](pugi::xml_node n) {
    if (!math::is_named(n, "docPr") && !math::is_named(n, "cNvPr")) return true;
    const std::string descr = utils::trim(math::attribute(n, "descr").value_or(""));
    if (!descr.empty()) {
      // MathML that `read_drawing_alt_math` could not turn into LaTeX would be unreadable as a
      // caption, so the element is passed over along with its title and name.
      if (mathml_from_alt_text(descr)) return true;
      caption = descr;
      return false;
    }
    std::string title = utils::trim(math::attribute(n, "title").value_or(""));
    if (!title.empty()) {
      caption = std::move(title);
      return false;
    }
    std::string name = utils::trim(math::attribute(n, "name").value_or(""));
    // Word's default names ("Picture 1", "Picture 2", ...) say nothing about the picture, and
    // neither does the name of the file it was made from ("image1.png", "scan 3.JPG").
    if (name.empty() || utils::starts_with_ignore_ascii_case(name, "picture ") || is_picture_file_name(name))
      return true;
    caption = std::move(name);
    return false;
  });

  DocxInlineItems items;
  math::for_each_element(drawing, false, [&](pugi::xml_node n) {
    if (!math::is_named(n, "blip") && !math::is_named(n, "imagedata")) return true;
    // DrawingML's `blip` names its picture in `embed`, VML's `imagedata` in `id`; `embed` wins
    // when both are present.
    auto id = math::attribute(n, "embed");
    if (!id) id = math::attribute(n, "id");
    if (!id) {
      push_warning_unique(warnings, kNoRelIdWarning);
      return true;
    }
    // The walk goes on after a failed lookup, so one unusable picture does not cost the others in
    // the drawing.
    auto it = image_targets.find(std::string(*id));
    if (it == image_targets.end()) {
      push_warning_unique(warnings, kUnsafeImageWarning);
      return true;
    }
    items.emplace_back(DocxImageItem{it->second, caption});
    return true;
  });
  return items;
}

DocxInlineItems collect_paragraph_inlines(pugi::xml_node container, const DocxInlineContext& context) {
  DocxInlineItems items;
  // With 30 runs left in the budget and 50 showing runs, the limit is 30, the budget falls to 0
  // and the shared warning is given. Since the limit never exceeds what is left, the subtraction
  // below cannot wrap around. With nothing left, the limit is 0 and runs are only counted.
  const std::size_t limit = std::min(MAX_DOCX_PARAGRAPH_RUNS, context.runs ? context.runs->left : MAX_DOCX_PARAGRAPH_RUNS);
  InlineConverter converter(context, limit);
  for (auto child = container.first_child(); child; child = child.next_sibling()) converter.convert_node(child, 0, items);
  const std::size_t met = converter.runs_met();
  if (context.runs) context.runs->left -= std::min(met, limit);
  if (met > limit) {
    // A limit below the paragraph's maximum means that the budget made the cut, which is reported
    // once; a cut at the maximum is reported for every such paragraph.
    if (limit < MAX_DOCX_PARAGRAPH_RUNS) {
      push_warning_unique(context.warnings, docx_runs_truncated_warning());
    } else {
      context.warnings.push_back(fmt::format("Paragraph \"{}\" cut after {} of {} runs: a paragraph keeps at most {} runs.",
                                             opening_text(items), limit, met, MAX_DOCX_PARAGRAPH_RUNS));
    }
  }
  return items;
}

}  // namespace papyrel::docx
