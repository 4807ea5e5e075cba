/*
 * Turns a Document into the XML parts and pictures of a DOCX package, then zips them in memory.
 * generate_package runs a BodyWriter over the body first, because that pass also gives each
 * outside link its relationship id and records the byte range of each equation run; the
 * relationships part is built from those ids afterwards. The other parts are built by separate
 * functions that share only the Document, the namespace constants and the Xml helper. Picture ids
 * and file names follow from the index in doc.media, so body, relationships and ZIP entries agree
 * without a lookup table. zip_package knows nothing of WordprocessingML and takes the parts as
 * they are, so the main part can be changed between the two calls.
 */
#include "docx/export/package/package_writer.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>

#include "math/latex_omml.h"
#include "utils/xml_escape.h"

namespace papyrel::docx::wordml {

namespace {

// Namespace and relationship type strings are identifiers that readers compare character by
// character, so even a changed slash makes Word fail to recognise the element or part.
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kNsW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kNsR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kNsM = math::kOmmlNamespace;
constexpr std::string_view kNsWp = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr std::string_view kNsA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kNsPic = "http://schemas.openxmlformats.org/drawingml/2006/picture";
constexpr std::string_view kNsPackageRels = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kRelTypeBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Fixed relationship ids of the main document part; pictures and links are numbered after them.
constexpr std::string_view kRelStyles = "rId1";
// These ids are used only in document_rels_part; the body never refers to them, since Word finds
// styles, numbering, settings and fonts by relationship type.
constexpr std::string_view kRelNumbering = "rId2";
constexpr std::string_view kRelSettings = "rId3";
constexpr std::string_view kRelFontTable = "rId4";
// Must stay one above the highest fixed id. Pictures take the ids from here and links follow them:
// with two pictures, the pictures are rId5 and rId6 and the first outside link is rId7.
constexpr std::size_t kFirstFreeRel = 5;

using utils::append_xml_escaped;

std::string_view justification_value(Justification j) {
  switch (j) {
    case Justification::Left: return "left";
    case Justification::Center: return "center";
    case Justification::Right: return "right";
    case Justification::Both: return "both";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return "left";
}

// Writes one element at a time into a growing string.
class Xml {
 public:
  // Keeps a reference, so the string must outlive the writer. Nothing checks that open and close
  // match; the caller has to pair the names.
  explicit Xml(std::string& out) : out_(out) {}

  // Appends without escaping, so it is only for markup and values that cannot contain XML special
  // characters; user text goes through text() or an attribute value.
  Xml& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  Xml& text(std::string_view text) {
    append_xml_escaped(out_, text, false);
    return *this;
  }
  // <name a="v" ... />
  Xml& empty(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs = {}) {
    // Attribute values are views. Temporaries such as num(...) in the caller's argument list live
    // until the end of that full expression, which is long enough because the bytes are appended
    // before the call returns.
    open_tag(name, attrs);
    // The space before the slash is part of the fixed output form that later rewriting of the main
    // part relies on.
    out_ += " />";
    return *this;
  }
  Xml& open(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs = {}) {
    open_tag(name, attrs);
    out_ += '>';
    return *this;
  }
  Xml& close(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
    return *this;
  }
  // <name w:val="value" />
  Xml& val(std::string_view name, std::string_view value) { return empty(name, {{"w:val", value}}); }
  // Length of the whole target string, not just of what this writer added, so it serves as an
  // absolute byte offset into the part.
  std::size_t size() const { return out_.size(); }

 private:
  void open_tag(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs) {
    out_ += '<';
    out_ += name;
    for (const auto& [key, value] : attrs) {
      out_ += ' ';
      out_ += key;
      out_ += "=\"";
      // Only the value is escaped, with the flag for attribute context; element and attribute
      // names are written as given and must be valid XML names.
      append_xml_escaped(out_, value, true);
      out_ += '"';
    }
  }

  std::string& out_;
};

// The parameter is unsigned: a negative signed argument would wrap to a huge number instead of
// printing a minus sign.
std::string num(std::uint64_t v) { return std::to_string(v); }

void write_fonts(Xml& x, const FontSet& f) {
  x.empty("w:rFonts", {{"w:ascii", f.ascii}, {"w:hAnsi", f.h_ansi}, {"w:eastAsia", f.east_asia}, {"w:cs", f.cs}});
}

// Writes only the values that are set. An absent value is left out so that it is inherited, while
// a set value of 0 is written and overrides the inherited one.
void write_spacing(Xml& x, const Spacing& s) {
  if (!s.before && !s.after && !s.line) return;
  std::string before = s.before ? num(*s.before) : "";
  std::string after = s.after ? num(*s.after) : "";
  std::string line = s.line ? num(*s.line) : "";
  x.raw("<w:spacing");
  auto attr = [&](std::string_view key, const std::string& value) {
    x.raw(" ").raw(key).raw("=\"").raw(value).raw("\"");
  };
  if (s.before) attr("w:before", before);
  if (s.after) attr("w:after", after);
  if (s.line) {
    attr("w:line", line);
    // With the rule "auto", w:line counts 240ths of a line, so 240 is single and 360 is one and a
    // half line spacing. Without it the meaning would rest on the reader's default.
    attr("w:lineRule", "auto");
  }
  x.raw(" />");
}

// The document's main part, with the relationship ids it refers to.
class BodyWriter {
 public:
  // Keeps references to all three arguments. The output string should start empty, because
  // placeholder offsets are counted from its beginning.
  BodyWriter(const Document& doc, std::string& out, std::vector<PlaceholderRun>& placeholders)
      : doc_(doc), x_(out), placeholders_(placeholders) {}

  // Call once per object: picture numbers, link ids and placeholders accumulate in the members.
  // link_relationships() is complete only after this returns.
  void write() {
    x_.raw(kXmlDeclaration);
    x_.raw("<w:document xmlns:w=\"").raw(kNsW).raw("\" xmlns:r=\"").raw(kNsR).raw("\" xmlns:m=\"").raw(kNsM);
    x_.raw("\" xmlns:wp=\"").raw(kNsWp).raw("\" xmlns:a=\"").raw(kNsA).raw("\" xmlns:pic=\"").raw(kNsPic);
    x_.raw("\"><w:body>");
    for (const auto& element : doc_.body) {
      if (const auto* p = std::get_if<WordParagraph>(&element)) {
        paragraph(*p);
      } else {
        // std::get throws std::bad_variant_access for anything but a table, so a new kind of body
        // element needs its own branch here.
        table(std::get<WordTable>(element));
      }
    }
    const auto& pg = doc_.page;
    // The section properties of the last section must be the last child of w:body, which is why
    // the page setup follows all content.
    x_.open("w:sectPr");
    x_.empty("w:pgSz", {{"w:w", num(pg.width)}, {"w:h", num(pg.height)}});
    x_.empty("w:pgMar", {{"w:top", num(pg.margin_top)},
                         {"w:right", num(pg.margin_right)},
                         {"w:bottom", num(pg.margin_bottom)},
                         {"w:left", num(pg.margin_left)},
                         {"w:header", num(pg.margin_header)},
                         {"w:footer", num(pg.margin_footer)},
                         {"w:gutter", num(pg.margin_gutter)}});
    x_.close("w:sectPr");
    x_.raw("</w:body></w:document>");
  }

  // Outside link targets by relationship id, in first-use order.
  const std::vector<std::pair<std::string, std::string>>& link_relationships() const { return links_; }

  // Static and based on the index alone, so the body and document_rels_part compute the same id
  // independently. Index 0 gives rId5, which points to media/image1.png.
  static std::string media_rel_id(std::size_t media_index) { return "rId" + num(kFirstFreeRel + media_index); }

 private:
  // Returns the existing id when a target has been linked before, so each distinct target gets one
  // relationship. The map answers the lookup and the vector keeps first-use order; both must grow
  // together, because the vector's size numbers the next link. With two pictures and one link
  // already stored, the next new target gets 5 + 2 + 1, rId8.
  std::string link_rel_id(const std::string& target) {
    auto it = link_ids_.find(target);
    if (it != link_ids_.end()) return it->second;
    std::string id = "rId" + num(kFirstFreeRel + doc_.media.size() + links_.size());
    link_ids_.emplace(target, id);
    links_.emplace_back(id, target);
    return id;
  }

  void run_properties(const RunProperties& p) {
    // This test must name each property written below; one that is missing here would be lost
    // whenever it is the only one set.
    const bool any = p.bold || p.italic || !p.color.empty() || p.underline ||
                     p.vertical_align != VerticalAlign::Baseline;
    if (!any) {
      // The empty element is still written, so every run has its properties in first place, as the
      // fixed run form requires.
      x_.raw("<w:rPr />");
      return;
    }
    x_.open("w:rPr");
    // The elements here follow the sequence set by the WordprocessingML schema (b, i, color, u,
    // vertAlign). The Cs variants apply the same setting to complex scripts such as Arabic.
    if (p.bold) x_.raw("<w:b /><w:bCs />");
    if (p.italic) x_.raw("<w:i /><w:iCs />");
    if (!p.color.empty()) x_.val("w:color", p.color);
    if (p.underline) x_.val("w:u", "single");
    if (p.vertical_align == VerticalAlign::Superscript) x_.val("w:vertAlign", "superscript");
    if (p.vertical_align == VerticalAlign::Subscript) x_.val("w:vertAlign", "subscript");
    x_.close("w:rPr");
  }

  void picture(const Picture& pic) {
    // Counts up before use, so ids start at 1 and differ for each drawing, even when two drawings
    // show the same media entry.
    const std::string id = num(++picture_count_);
    // The size in EMU is written twice, as the space reserved in the line and as the extent of the
    // shape; both come from these strings so they cannot differ. At 9525 EMU per pixel, a picture
    // 560 pixels wide has cx 5334000.
    const std::string cx = num(pic.width_emu);
    const std::string cy = num(pic.height_emu);
    const std::string name = "Picture " + id;
    x_.open("w:drawing");
    x_.open("wp:inline", {{"distT", "0"}, {"distB", "0"}, {"distL", "0"}, {"distR", "0"}});
    x_.empty("wp:extent", {{"cx", cx}, {"cy", cy}});
    x_.empty("wp:effectExtent", {{"l", "0"}, {"t", "0"}, {"r", "0"}, {"b", "0"}});
    // Without alternative text the attribute is left out altogether rather than written empty.
    if (pic.description.empty()) {
      x_.empty("wp:docPr", {{"id", id}, {"name", name}});
    } else {
      x_.empty("wp:docPr", {{"id", id}, {"name", name}, {"descr", pic.description}});
    }
    x_.raw("<wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\" /></wp:cNvGraphicFramePr>");
    x_.raw("<a:graphic><a:graphicData uri=\"").raw(kNsPic).raw("\"><pic:pic>");
    x_.raw("<pic:nvPicPr>");
    // The picture's own name, like the drawing's: a media file name would read back as a caption.
    x_.empty("pic:cNvPr", {{"id", "0"}, {"name", name}});
    x_.raw("<pic:cNvPicPr /></pic:nvPicPr><pic:blipFill>");
    // Refers to the image by relationship id, so media_index must be a valid index into doc.media;
    // otherwise the id would have no relationship or would be that of a link.
    x_.empty("a:blip", {{"r:embed", media_rel_id(pic.media_index)}});
    x_.raw("<a:stretch><a:fillRect /></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\" />");
    x_.empty("a:ext", {{"cx", cx}, {"cy", cy}});
    x_.raw("</a:xfrm><a:prstGeom prst=\"rect\"><a:avLst /></a:prstGeom></pic:spPr></pic:pic></a:graphicData>");
    x_.raw("</a:graphic></wp:inline></w:drawing>");
  }

  void run(const WordRun& r) {
    // Taken before the opening tag, so the recorded range covers the complete run element, from
    // its first "<" to just past its closing tag.
    const std::size_t begin = x_.size();
    x_.raw("<w:r>");
    run_properties(r.props);
    for (const auto& item : r.content) {
      switch (item.kind) {
        // Without xml:space="preserve" Word drops leading and trailing spaces, and words in
        // neighbouring runs would join.
        case RunContentKind::Text: x_.raw("<w:t xml:space=\"preserve\">").text(item.text).raw("</w:t>"); break;
        case RunContentKind::Break: x_.raw("<w:br />"); break;
        case RunContentKind::Tab: x_.raw("<w:tab />"); break;
      }
    }
    if (r.picture) picture(*r.picture);
    x_.raw("</w:r>");
    // The run is written in full even when it stands for an equation; the range only marks it for
    // replacement. Ranges are in rising order and do not overlap. Replacing one with text of
    // another length shifts those after it, so work from the last to the first or adjust the
    // offsets.
    if (r.equation) placeholders_.push_back({*r.equation, begin, x_.size()});
  }

  void paragraph_properties(const WordParagraphProperties& p) {
    // As for runs, each property written below must be listed here. With none set, w:pPr is
    // omitted, which is allowed for paragraphs.
    const bool any = !p.style.empty() || p.keep_next || p.keep_lines || p.widow_control || p.numbering ||
                     p.justification || p.mark_bold;
    if (!any) return;
    x_.open("w:pPr");
    // The order from here to the paragraph mark's w:rPr is the schema's child order for w:pPr; a
    // new property has to be inserted at its schema position, not appended.
    if (!p.style.empty()) x_.val("w:pStyle", p.style);
    if (p.keep_next) x_.raw("<w:keepNext />");
    if (p.keep_lines) x_.raw("<w:keepLines />");
    if (p.widow_control) x_.val("w:widowControl", "1");
    if (p.numbering) {
      x_.open("w:numPr");
      // numbering_part defines level 0 only, so other levels have no definition to refer to.
      // num_id must match the id of an entry in doc.numberings.
      x_.val("w:ilvl", num(p.numbering->level));
      x_.val("w:numId", num(p.numbering->num_id));
      x_.close("w:numPr");
    }
    if (p.justification) x_.val("w:jc", justification_value(*p.justification));
    // Formats the paragraph mark itself, not the text of the runs; in a list, Word takes the look
    // of the number or bullet from it.
    if (p.mark_bold) x_.raw("<w:rPr><w:b /><w:bCs /></w:rPr>");
    x_.close("w:pPr");
  }

  void paragraph(const WordParagraph& p) {
    x_.open("w:p");
    paragraph_properties(p.props);
    for (const auto& item : p.items) {
      if (const auto* r = std::get_if<WordRun>(&item)) {
        run(*r);
      } else if (const auto* link = std::get_if<Hyperlink>(&item)) {
        // An internal link names a bookmark directly and needs no relationship. An outside one
        // carries an id, since WordprocessingML keeps the address in the relationships part.
        if (link->internal) {
          x_.open("w:hyperlink", {{"w:anchor", link->target}, {"w:history", "1"}});
        } else {
          x_.open("w:hyperlink", {{"r:id", link_rel_id(link->target)}, {"w:history", "1"}});
        }
        run(link->run);
        x_.close("w:hyperlink");
      } else if (const auto* start = std::get_if<BookmarkStart>(&item)) {
        x_.empty("w:bookmarkStart", {{"w:id", num(start->id)}, {"w:name", start->name}});
      } else {
        // The last alternative is taken with std::get, so an item type added to the variant
        // without a branch above throws here. Start and end of a bookmark are matched by id, not
        // by name.
        x_.empty("w:bookmarkEnd", {{"w:id", num(std::get<BookmarkEnd>(item).id)}});
      }
    }
    x_.close("w:p");
  }

  // Children of w:tblPr are written in schema order: width, justification, borders, layout, cell
  // margins. Sizes of type "dxa" are twentieths of a point, so 1440 is one inch.
  void table(const WordTable& t) {
    x_.raw("<w:tbl>");
    x_.open("w:tblPr");
    x_.empty("w:tblW", {{"w:w", num(t.props.width)}, {"w:type", "dxa"}});
    x_.val("w:jc", justification_value(t.props.justification));
    if (t.props.borders) {
      const auto& b = *t.props.borders;
      const std::string size = num(b.size);
      x_.open("w:tblBorders");
      for (std::string_view side : {"w:top", "w:left", "w:bottom", "w:right", "w:insideH", "w:insideV"})
        x_.empty(side, {{"w:val", b.style}, {"w:sz", size}, {"w:space", "0"}, {"w:color", b.color}});
      x_.close("w:tblBorders");
    }
    x_.empty("w:tblLayout", {{"w:type", t.props.autofit ? "autofit" : "fixed"}});
    if (t.props.cell_margins) {
      const auto& m = *t.props.cell_margins;
      x_.open("w:tblCellMar");
      x_.empty("w:top", {{"w:w", num(m.top)}, {"w:type", "dxa"}});
      x_.empty("w:left", {{"w:w", num(m.left)}, {"w:type", "dxa"}});
      x_.empty("w:bottom", {{"w:w", num(m.bottom)}, {"w:type", "dxa"}});
      x_.empty("w:right", {{"w:w", num(m.right)}, {"w:type", "dxa"}});
      x_.close("w:tblCellMar");
    }
    x_.close("w:tblPr");
    x_.open("w:tblGrid");
    // One grid column per entry; the cells carry no width of their own, so the grid is the only
    // place where column widths are given.
    for (auto width : t.grid) x_.empty("w:gridCol", {{"w:w", num(width)}});
    x_.close("w:tblGrid");
    for (const auto& row : t.rows) {
      x_.raw("<w:tr>");
      // Row properties have to come before the first cell.
      if (row.cant_split) x_.raw("<w:trPr><w:cantSplit /></w:trPr>");
      for (const auto& cell : row.cells) {
        x_.open("w:tc");
        if (cell.shading) {
          x_.open("w:tcPr");
          x_.empty("w:shd",
                   {{"w:val", cell.shading->pattern}, {"w:color", cell.shading->color}, {"w:fill", cell.shading->fill}});
          x_.close("w:tcPr");
        }
        // A cell needs at least one paragraph, so this is written even when it has no items. It is
        // the same method as for body paragraphs, so links, pictures and equations in cells share
        // the same numbering and placeholder list.
        paragraph(cell.paragraph);
        x_.close("w:tc");
      }
      x_.raw("</w:tr>");
    }
    x_.raw("</w:tbl>");
  }

  const Document& doc_;
  Xml x_;
  std::vector<PlaceholderRun>& placeholders_;
  std::map<std::string, std::string> link_ids_;
  std::vector<std::pair<std::string, std::string>> links_;
  std::uint64_t picture_count_ = 0;
};

// Builds the defaults first, then the Normal style, then the document's own styles. Sizes are in
// half-points, so 24 means 12 pt, and are written twice because complex scripts read w:szCs.
std::string styles_part(const Document& doc) {
  std::string out;
  Xml x(out);
  x.raw(kXmlDeclaration).raw("<w:styles xmlns:w=\"").raw(kNsW).raw("\">");
  x.open("w:docDefaults").open("w:rPrDefault").open("w:rPr");
  write_fonts(x, doc.defaults.fonts);
  x.val("w:sz", num(doc.defaults.size)).val("w:szCs", num(doc.defaults.size));
  x.close("w:rPr").close("w:rPrDefault").open("w:pPrDefault").open("w:pPr");
  write_spacing(x, doc.defaults.spacing);
  x.close("w:pPr").close("w:pPrDefault").close("w:docDefaults");
  // The writer's own default paragraph style, on which every other style builds.
  x.raw("<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\" /><w:qFormat />"
        "</w:style>");
  for (const auto& s : doc.styles) {
    x.open("w:style", {{"w:type", "paragraph"}, {"w:styleId", s.id}});
    // The next style is Normal for each of these styles, so pressing Enter at the end of a heading
    // continues in body text.
    x.val("w:name", s.name).val("w:basedOn", s.based_on).val("w:next", "Normal").raw("<w:qFormat />");
    x.open("w:pPr");
    write_spacing(x, s.spacing);
    if (s.indent_left || s.indent_hanging) {
      // If only one of the two indents is set, the other is written as 0: a left indent of 720
      // alone gives left="720" and hanging="0".
      x.empty("w:ind", {{"w:left", num(s.indent_left.value_or(0))}, {"w:hanging", num(s.indent_hanging.value_or(0))}});
    }
    if (s.justification) x.val("w:jc", justification_value(*s.justification));
    if (s.outline_level) x.val("w:outlineLvl", num(*s.outline_level));
    x.close("w:pPr").open("w:rPr");
    write_fonts(x, s.fonts);
    if (s.bold) x.raw("<w:b /><w:bCs />");
    if (s.italic) x.raw("<w:i /><w:iCs />");
    if (!s.color.empty()) x.val("w:color", s.color);
    x.val("w:sz", num(s.size)).val("w:szCs", num(s.size));
    x.close("w:rPr").close("w:style");
  }
  x.raw("</w:styles>");
  return out;
}

// All abstract definitions come before the first w:num, as the schema demands. Each w:num is one
// list that points to an abstract definition by id, so several lists can share one look.
std::string numbering_part(const Document& doc) {
  std::string out;
  Xml x(out);
  x.raw(kXmlDeclaration).raw("<w:numbering xmlns:w=\"").raw(kNsW).raw("\">");
  for (const auto& a : doc.abstract_numberings) {
    const auto& l = a.level0;
    x.open("w:abstractNum", {{"w:abstractNumId", num(a.id)}});
    x.val("w:multiLevelType", "singleLevel");
    x.open("w:lvl", {{"w:ilvl", "0"}});
    x.val("w:start", num(l.start)).val("w:numFmt", l.format).val("w:lvlText", l.text);
    x.val("w:lvlJc", justification_value(l.justification));
    x.open("w:pPr").empty("w:ind", {{"w:left", num(l.indent_left)}, {"w:hanging", num(l.indent_hanging)}});
    x.close("w:pPr").close("w:lvl").close("w:abstractNum");
  }
  for (const auto& n : doc.numberings) {
    x.open("w:num", {{"w:numId", num(n.id)}});
    x.val("w:abstractNumId", num(n.abstract_id));
    // Lists that share an abstract definition would otherwise go on counting from one another; the
    // override makes this list start at the given number.
    if (n.restart_at) {
      x.open("w:lvlOverride", {{"w:ilvl", "0"}}).val("w:startOverride", num(*n.restart_at)).close("w:lvlOverride");
    }
    x.close("w:num");
  }
  x.raw("</w:numbering>");
  return out;
}

// Without the compatibilityMode setting, Word treats the file as an older one and opens it in
// compatibility mode.
std::string settings_part() {
  std::string out(kXmlDeclaration);
  out += "<w:settings xmlns:w=\"" + std::string(kNsW) + "\" xmlns:m=\"" + std::string(kNsM) +
         "\"><w:defaultTabStop w:val=\"720\" /><w:characterSpacingControl w:val=\"doNotCompress\" />"
         "<w:compat><w:compatSetting w:name=\"compatibilityMode\" w:uri=\"http://schemas.microsoft.com/office/word\" "
         "w:val=\"15\" /></w:compat><m:mathPr><m:mathFont m:val=\"Cambria Math\" /></m:mathPr></w:settings>";
  return out;
}

// Lists each font name once, in the order first met, and skips empty names. The search is linear,
// which is enough for the few fonts a document defines.
std::string font_table_part(const Document& doc) {
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const FontSet* f : {&doc.defaults.fonts}) {
    add(f->ascii);
    add(f->h_ansi);
    add(f->east_asia);
    add(f->cs);
  }
  for (const auto& s : doc.styles) {
    add(s.fonts.ascii);
    add(s.fonts.east_asia);
  }
  // Added whether or not a style uses it, because the settings part names it as the math font.
  add("Cambria Math");
  std::string out;
  Xml x(out);
  x.raw(kXmlDeclaration).raw("<w:fonts xmlns:w=\"").raw(kNsW).raw("\">");
  for (const auto& name : names) x.empty("w:font", {{"w:name", name}});
  x.raw("</w:fonts>");
  return out;
}

std::string utc_now_w3c() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  // The result is 20 characters plus the terminator, so it fits the buffer. The trailing Z is
  // correct only because gmtime_r gives UTC.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::string core_part() {
  // The clock is read once so that both times are equal. It also means that two exports of the
  // same document can differ in this part.
  const std::string now = utc_now_w3c();
  return std::string(kXmlDeclaration) +
         "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
         "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
         "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" +
         now + "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + now +
         "</dcterms:modified></cp:coreProperties>";
}

std::string app_part() {
  return std::string(kXmlDeclaration) +
         "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
         "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
         "<Application>Papyrel</Application></Properties>";
}

// Parts without an override get their type from the extension. That suits the pictures and
// relationship files, but a new XML part needs its own override, or Word sees it as plain
// application/xml.
std::string content_types_part() {
  constexpr std::string_view kWml = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  std::string out(kXmlDeclaration);
  out += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  out += "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\" />";
  out += "<Default Extension=\"xml\" ContentType=\"application/xml\" />";
  out += "<Default Extension=\"png\" ContentType=\"image/png\" />";
  auto override_part = [&](std::string_view part, std::string_view type) {
    out += "<Override PartName=\"/" + std::string(part) + "\" ContentType=\"" + std::string(type) + "\" />";
  };
  override_part(kMainDocumentPart, std::string(kWml) + "document.main+xml");
  override_part("word/styles.xml", std::string(kWml) + "styles+xml");
  override_part("word/numbering.xml", std::string(kWml) + "numbering+xml");
  override_part("word/settings.xml", std::string(kWml) + "settings+xml");
  override_part("word/fontTable.xml", std::string(kWml) + "fontTable+xml");
  override_part("docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  override_part("docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
  out += "</Types>";
  return out;
}

// Only the target is escaped, as it may be a user's link address; ids and types come from this
// writer. TargetMode="External" is what keeps an address from being resolved as a part inside the
// package.
std::string relationship(std::string_view id, std::string_view type, std::string_view target, bool external) {
  std::string out = "<Relationship Id=\"";
  out += id;
  out += "\" Type=\"";
  out += type;
  out += "\" Target=\"";
  append_xml_escaped(out, target, true);
  out += external ? "\" TargetMode=\"External\" />" : "\" />";
  return out;
}

// Ids are scoped to their own relationships file, so rId1 here does not clash with the rId1 of the
// main document.
std::string package_rels_part() {
  std::string out(kXmlDeclaration);
  out += "<Relationships xmlns=\"" + std::string(kNsPackageRels) + "\">";
  out += relationship("rId1", std::string(kRelTypeBase) + "officeDocument", kMainDocumentPart, false);
  out += relationship("rId2", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
                      "docProps/core.xml", false);
  out += relationship("rId3", std::string(kRelTypeBase) + "extended-properties", "docProps/app.xml", false);
  out += "</Relationships>";
  return out;
}

// Needs a body whose write() has finished, or the links are missing. Internal targets are relative
// to the word folder, so "styles.xml" means word/styles.xml, and media/image1.png must match the
// entry name used in generate_package.
std::string document_rels_part(const Document& doc, const BodyWriter& body) {
  const std::string base(kRelTypeBase);
  std::string out(kXmlDeclaration);
  out += "<Relationships xmlns=\"" + std::string(kNsPackageRels) + "\">";
  out += relationship(kRelStyles, base + "styles", "styles.xml", false);
  out += relationship(kRelNumbering, base + "numbering", "numbering.xml", false);
  out += relationship(kRelSettings, base + "settings", "settings.xml", false);
  out += relationship(kRelFontTable, base + "fontTable", "fontTable.xml", false);
  for (std::size_t i = 0; i < doc.media.size(); ++i)
    out += relationship(BodyWriter::media_rel_id(i), base + "image", "media/image" + num(i + 1) + ".png", false);
  for (const auto& [id, target] : body.link_relationships())
    out += relationship(id, base + "hyperlink", target, true);
  out += "</Relationships>";
  return out;
}

struct ZipCloser {
  // Runs on early returns only: it drops the archive without writing it and releases the archive's
  // hold on its sources.
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string zip_error_text(zip_error_t* error) {
  // The message belongs to the error object, so it is copied into a string before zip_error_fini
  // releases it.
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

GeneratedPackage generate_package(const Document& document) {
  GeneratedPackage package;
  std::string main;
  BodyWriter body(document, main, package.placeholders);
  // Has to run before the main text is moved into its part and before the relationships are built.
  // The move leaves the placeholder offsets valid, since they are positions and not pointers;
  // after it, only the link list of the body writer is used.
  body.write();

  package.parts.push_back({"[Content_Types].xml", content_types_part()});
  package.parts.push_back({"_rels/.rels", package_rels_part()});
  package.main_part = package.parts.size();
  package.parts.push_back({std::string(kMainDocumentPart), std::move(main)});
  package.parts.push_back({"word/_rels/document.xml.rels", document_rels_part(document, body)});
  package.parts.push_back({"word/styles.xml", styles_part(document)});
  package.parts.push_back({"word/numbering.xml", numbering_part(document)});
  package.parts.push_back({"word/settings.xml", settings_part()});
  package.parts.push_back({"word/fontTable.xml", font_table_part(document)});
  package.parts.push_back({"docProps/core.xml", core_part()});
  package.parts.push_back({"docProps/app.xml", app_part()});
  // PNG data is already compressed; storing it saves time for nothing lost.
  for (std::size_t i = 0; i < document.media.size(); ++i)
    package.parts.push_back({"word/media/image" + num(i + 1) + ".png", document.media[i].png, false});
  return package;
}

Result<std::string> zip_package(const std::vector<PackagePart>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return Err(zip_error_text(&error));
  zip_source_keep(buffer);  // read back after the archive is closed
  // Releases the extra reference taken above. Declared before the archive, so on an early return
  // the archive is destroyed first and the buffer after it.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> buffer_guard(buffer, &zip_source_free);

  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(buffer, ZIP_TRUNCATE, &error));
  if (!archive) return Err(zip_error_text(&error));
  zip_error_fini(&error);

  for (const auto& part : parts) {
    // The last argument 0 tells libzip not to free the data, and it does not copy it either: the
    // bytes are read during zip_close, so the parts must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive.get(), part.data.data(), part.data.size(), 0);
    if (source == nullptr) return Err(zip_strerror(archive.get()));
    // On success the archive owns the source; on failure it is still ours and has to be freed. No
    // overwrite flag is given, so a second part with the same name is an error rather than a
    // replacement.
    const zip_int64_t index = zip_file_add(archive.get(), part.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return Err(zip_strerror(archive.get()));
    }
    const zip_int32_t method = part.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), method, 0) != 0)
      return Err(zip_strerror(archive.get()));
  }
  // Compression and writing happen here, so this is where most of the work is done. On failure the
  // handle stays valid, and the guard discards it.
  if (zip_close(archive.get()) != 0) return Err(zip_strerror(archive.get()));
  archive.release();  // closed successfully: the handle is gone

  zip_stat_t stat;
  zip_stat_init(&stat);
  // The buffer now holds the finished archive: its size is asked for first, then it is opened for
  // reading from the start.
  if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0)
    return Err(zip_error_strerror(zip_source_error(buffer)));
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer, bytes.data(), stat.size);
  zip_source_close(buffer);
  // A short read counts as a failure too, so a truncated archive is never returned.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
    return Err(zip_error_strerror(zip_source_error(buffer)));
  return bytes;
}

}  // namespace papyrel::docx::wordml
