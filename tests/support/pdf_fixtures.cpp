/*
 * Makes PDF files for tests as byte strings, along two paths. make_pdf_bytes turns a PdfSpec into
 * content streams and has MuPDF write the document; the helpers returning a PdfSpec supply its
 * input. Other builders write PDF syntax by hand, mostly through assemble_pdf, to get files with
 * odd page counts, deep nesting or very large text. Failures caught from MuPDF come back as
 * std::runtime_error after its objects are released. The functions share no mutable state.
 */
#include "support/pdf_fixtures.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <zlib.h>

#include "support/deflate.h"
#include "support/raw_pdf.h"

namespace papyrel::testing {

namespace {

// UTF-8 decoding without the core's helpers, so the support library stays independent of them.
std::vector<char32_t> decode_utf8(std::string_view s) {
  // Expects well-formed UTF-8: a stray continuation byte comes out as its own character. EF AC 81
  // gives 0x0F, then 0x3EC, then U+FB01.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = 1;
    char32_t c = b;
    if (b >= 0xF0) {
      len = 4;
      c = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xC0) {
      len = 2;
      c = b & 0x1F;
    }
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// One character in the fonts' encoding: WinAnsi, with the ligature glyphs at codes 1 to 3.
unsigned char encode_char(char32_t c) {
  // These codes have to match the Differences array in make_pdf_bytes, which names fi, fl and ffi
  // from code 1 on.
  if (c == 0xFB01) return 1;
  if (c == 0xFB02) return 2;
  if (c == 0xFB03) return 3;
  if (c >= 0x20 && c < 0x7F) return static_cast<unsigned char>(c);
  if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
  switch (c) {
    case 0x2018: return 0x91;
    case 0x2019: return 0x92;
    case 0x201C: return 0x93;
    case 0x201D: return 0x94;
    case 0x2022: return 0x95;
    case 0x2013: return 0x96;
    case 0x2014: return 0x97;
    default: return '?';
  }
}

// Hex strings need no escaping of parentheses or backslashes and can hold codes 1 to 3: "A("
// becomes <4128>.
std::string hex_string(std::string_view utf8) {
  std::string out = "<";
  for (char32_t c : decode_utf8(utf8)) out += fmt::format("{:02X}", encode_char(c));
  out += ">";
  return out;
}

// A font of a page: a standard Type 1 font, or a TrueType font the file does not hold.
struct PageFont {
  std::string base;
  bool truetype = false;
  std::optional<PdfWidthTable> widths;
};

// Two texts share a font resource when their keys are equal, so the key has to hold whatever
// changes the font dictionary. TrueType Arial with codes 32 to 126 at width 500 gives "Arial
// (TrueType 32 126 500)", apart from plain "Arial".
std::string font_key(const PdfText& t) {
  if (!t.truetype) return t.font;
  if (!t.widths) return fmt::format("{} (TrueType)", t.font);
  return fmt::format("{} (TrueType {} {} {})", t.font, t.widths->first_char, t.widths->last_char, t.widths->width);
}

struct PageContent {
  std::string content;
  std::map<std::string, PageFont> fonts;  // resource name -> font
};

PageContent page_content(const PdfPageSpec& page) {
  PageContent pc;
  // Pictures come first so that the text is painted over them. The matrix stretches the unit
  // square of an image to the page, and q and Q confine it to this picture.
  if (page.image) pc.content += fmt::format("q {:.3f} 0 0 {:.3f} 0 0 cm /Im0 Do Q\n", page.width, page.height);
  for (std::size_t k = 0; k < page.figures.size(); ++k) {
    const auto& f = page.figures[k];
    // Figures are Im1, Im2 and so on, with Im0 kept for the page image even when there is none;
    // make_pdf_bytes numbers the resources the same way.
    pc.content += fmt::format("q {:.3f} 0 0 {:.3f} {:.3f} {:.3f} cm /Im{} Do Q\n", f.box_width, f.box_height, f.box_x,
                              f.box_y, k + 1);
  }
  std::map<std::string, std::string> names;  // font key -> resource name
  for (const auto& t : page.texts) {
    auto it = names.find(font_key(t));
    if (it == names.end()) {
      const std::string name = fmt::format("F{}", names.size() + 1);
      it = names.emplace(font_key(t), name).first;
      pc.fonts[name] = PageFont{t.font, t.truetype, t.widths};
    }
    // The text matrix is a counterclockwise turn followed by a move to (x, y). At 90 degrees it is
    // 0 1 -1 0, so the baseline runs up the page.
    const double a = t.angle_degrees * M_PI / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    pc.content += fmt::format("BT {}/{} {:.2f} Tf {:.6f} {:.6f} {:.6f} {:.6f} {:.3f} {:.3f} Tm {} Tj ET\n",
                              t.invisible ? "3 Tr " : "", it->second, t.size, c, s, -s, c, t.x, t.y,
                              hex_string(t.text));
  }
  return pc;
}

}  // namespace

std::string make_pdf_bytes(const PdfSpec& spec) {
  // Filled completely before pointers are taken: the CPage entries below point into these strings
  // and maps, so `contents` must stay unchanged until the document is written.
  std::vector<PageContent> contents;
  for (const auto& page : spec.pages) contents.push_back(page_content(page));

  // Everything the writer needs is prepared as plain C data: the engine reports failures by long
  // jumps, which must not cross C++ objects.
  struct CPage {
    // Borrowed pointers into `contents` and `spec`; a CPage owns no text, font or picture.
    const char* content;
    std::size_t length;
    fz_rect mediabox;
    int rotate;
    std::vector<std::pair<const char*, const PageFont*>> fonts;
    const PdfPageImage* image;
    std::vector<const PdfPageImage*> figures;
  };
  std::vector<CPage> pages;
  for (std::size_t k = 0; k < spec.pages.size(); ++k) {
    const PdfPageImage* image = spec.pages[k].image ? &*spec.pages[k].image : nullptr;
    // The memcpy below takes width * height * 3 bytes, so a short buffer is refused here, before
    // there is a MuPDF context to release. The cast makes the product size_t: a 1700 by 2200
    // picture needs 11,220,000 bytes.
    if (image != nullptr && image->rgb.size() < static_cast<std::size_t>(image->width) * image->height * 3)
      throw std::runtime_error("page image holds fewer bytes than its size");
    CPage p{contents[k].content.c_str(), contents[k].content.size(),
            fz_make_rect(0, 0, static_cast<float>(spec.pages[k].width), static_cast<float>(spec.pages[k].height)),
            spec.pages[k].rotate, {}, image, {}};
    for (const auto& f : spec.pages[k].figures) {
      if (f.rgb.size() < static_cast<std::size_t>(f.width) * f.height * 3)
        throw std::runtime_error("figure image holds fewer bytes than its size");
      p.figures.push_back(&f);
    }
    for (const auto& [name, font] : contents[k].fonts) p.fonts.emplace_back(name.c_str(), &font);
    pages.push_back(std::move(p));
  }
  const std::string* title = spec.info_title ? &*spec.info_title : nullptr;
  const std::string* author = spec.info_author ? &*spec.info_author : nullptr;
  const std::string* subject = spec.info_subject ? &*spec.info_subject : nullptr;

  pdf_write_options options = pdf_default_write_options;
  options.do_compress = 0;
  if (spec.encryption) {
    options.do_encrypt = PDF_ENCRYPT_AES_128;
    options.permissions = -1;
    // A password longer than the field is cut to fit and still ends in a zero byte.
    std::snprintf(options.upwd_utf8, sizeof(options.upwd_utf8), "%s", spec.encryption->user_password.c_str());
    std::snprintf(options.opwd_utf8, sizeof(options.opwd_utf8), "%s", spec.encryption->owner_password.c_str());
  }

  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (ctx == nullptr) throw std::runtime_error("cannot create MuPDF context");
  // These start as null, and the drop functions accept null, so the cleanup can name them
  // whichever step failed.
  pdf_document* doc = nullptr;
  fz_buffer* out_buffer = nullptr;
  fz_output* out = nullptr;
  fz_buffer* content = nullptr;
  pdf_obj* resources = nullptr;
  pdf_obj* page_obj = nullptr;
  fz_pixmap* pixmap = nullptr;
  fz_image* picture = nullptr;
  const char* failure = nullptr;
  // fz_var keeps the values set inside fz_try readable after a long jump; without it the cleanup
  // could see stale pointers.
  fz_var(pixmap);
  fz_var(picture);
  fz_var(doc);
  fz_var(out_buffer);
  fz_var(out);
  fz_var(content);
  fz_var(resources);
  fz_var(page_obj);
  fz_var(failure);
  fz_var(title);
  fz_var(author);
  fz_var(subject);
  fz_try(ctx) {
    doc = pdf_create_document(ctx);
    for (const CPage& p : pages) {
      resources = pdf_new_dict(ctx, doc, 1);
      pdf_obj* font_dict = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 4);
      for (const auto& font : p.fonts) {
        const PageFont& page_font = *font.second;
        pdf_obj* f = pdf_add_new_dict(ctx, doc, 4);
        pdf_dict_put(ctx, f, PDF_NAME(Type), PDF_NAME(Font));
        pdf_dict_put_name(ctx, f, PDF_NAME(BaseFont), page_font.base.c_str());
        if (page_font.truetype) {
          pdf_dict_put(ctx, f, PDF_NAME(Subtype), PDF_NAME(TrueType));
          pdf_dict_put(ctx, f, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
          if (page_font.widths) {
            const PdfWidthTable& table = *page_font.widths;
            pdf_dict_put_int(ctx, f, PDF_NAME(FirstChar), table.first_char);
            pdf_dict_put_int(ctx, f, PDF_NAME(LastChar), table.last_char);
            // Both ends count, hence the + 1: codes 32 to 126 need 95 entries.
            pdf_obj* widths = pdf_dict_put_array(ctx, f, PDF_NAME(Widths), table.last_char - table.first_char + 1);
            for (int code = table.first_char; code <= table.last_char; ++code) pdf_array_push_int(ctx, widths, table.width);
          }
          pdf_dict_puts_drop(ctx, font_dict, font.first, f);
          continue;
        }
        pdf_dict_put(ctx, f, PDF_NAME(Subtype), PDF_NAME(Type1));
        pdf_obj* enc = pdf_dict_put_dict(ctx, f, PDF_NAME(Encoding), 3);
        pdf_dict_put(ctx, enc, PDF_NAME(Type), PDF_NAME(Encoding));
        pdf_dict_put(ctx, enc, PDF_NAME(BaseEncoding), PDF_NAME(WinAnsiEncoding));
        pdf_obj* diff = pdf_dict_put_array(ctx, enc, PDF_NAME(Differences), 4);
        // The number gives the first code, and the names after it take codes 1, 2 and 3.
        pdf_array_push_int(ctx, diff, 1);
        pdf_array_push_name(ctx, diff, "fi");
        pdf_array_push_name(ctx, diff, "fl");
        pdf_array_push_name(ctx, diff, "ffi");
        pdf_dict_puts_drop(ctx, font_dict, font.first, f);
      }
      pdf_obj* xobjects = nullptr;
      // k = 0 is the page image and k = 1 onward the figures, so the loop runs to figures.size()
      // inclusive and `k` serves as the resource number. Two figures without a page image give Im1
      // and Im2.
      for (std::size_t k = 0; k <= p.figures.size(); ++k) {
        const PdfPageImage* image = k == 0 ? p.image : p.figures[k - 1];
        if (image == nullptr) continue;
        pixmap = fz_new_pixmap(ctx, fz_device_rgb(ctx), image->width, image->height, nullptr, 0);
        std::memcpy(fz_pixmap_samples(ctx, pixmap), image->rgb.data(),
                    static_cast<std::size_t>(image->width) * image->height * 3);
        picture = fz_new_image_from_pixmap(ctx, pixmap, nullptr);
        if (xobjects == nullptr) xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
        char name[16];
        std::snprintf(name, sizeof(name), "Im%zu", k);
        pdf_dict_puts_drop(ctx, xobjects, name, pdf_add_image(ctx, doc, picture));
        fz_drop_image(ctx, picture);
        // Set to null after the drop, here and for the other objects below, so that fz_always does
        // not drop them a second time.
        picture = nullptr;
        fz_drop_pixmap(ctx, pixmap);
        pixmap = nullptr;
      }
      content = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(p.content), p.length);
      page_obj = pdf_add_page(ctx, doc, p.mediabox, p.rotate, resources, content);
      // Index -1 appends, which keeps the pages in the order of the spec.
      pdf_insert_page(ctx, doc, -1, page_obj);
      pdf_drop_obj(ctx, page_obj);
      page_obj = nullptr;
      pdf_drop_obj(ctx, resources);
      resources = nullptr;
      fz_drop_buffer(ctx, content);
      content = nullptr;
    }
    // The strings go in as raw bytes with their length, so output of utf16be_with_bom, which holds
    // zero bytes for Latin letters, passes unchanged.
    if (title != nullptr || author != nullptr || subject != nullptr) {
      pdf_obj* info = pdf_add_new_dict(ctx, doc, 3);
      if (title != nullptr) pdf_dict_put_drop(ctx, info, PDF_NAME(Title), pdf_new_string(ctx, title->data(), title->size()));
      if (author != nullptr)
        pdf_dict_put_drop(ctx, info, PDF_NAME(Author), pdf_new_string(ctx, author->data(), author->size()));
      if (subject != nullptr)
        pdf_dict_put_drop(ctx, info, PDF_NAME(Subject), pdf_new_string(ctx, subject->data(), subject->size()));
      pdf_dict_put_drop(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info), info);
    }
    out_buffer = fz_new_buffer(ctx, 8192);
    out = fz_new_output_with_buffer(ctx, out_buffer);
    pdf_write_document(ctx, doc, out, &options);
    fz_close_output(ctx, out);
  }
  // Runs after success and failure alike. `out_buffer` is not in the list because its bytes are
  // read further down; it is dropped on both ways out.
  fz_always(ctx) {
    fz_drop_image(ctx, picture);
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_output(ctx, out);
    pdf_drop_obj(ctx, page_obj);
    pdf_drop_obj(ctx, resources);
    fz_drop_buffer(ctx, content);
    pdf_drop_document(ctx, doc);
  }
  fz_catch(ctx) { failure = fz_caught_message(ctx); }
  if (failure != nullptr) {
    // The message lies in the context's memory, so it is copied before the context goes. The throw
    // waits until the fz macros are left: leaving them by an exception would skip their
    // bookkeeping.
    std::string message = failure;
    fz_drop_buffer(ctx, out_buffer);
    fz_drop_context(ctx);
    throw std::runtime_error("PDF writer: " + message);
  }
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, out_buffer, &data);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  fz_drop_buffer(ctx, out_buffer);
  fz_drop_context(ctx);
  return bytes;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path write_pdf(const std::filesystem::path& path, const PdfSpec& spec) {
  write_bytes(path, make_pdf_bytes(spec));
  return path;
}

std::string utf16be_with_bom(std::string_view utf8) {
  std::string out = "\xFE\xFF";
  auto unit = [&](char16_t u) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  };
  for (char32_t c : decode_utf8(utf8)) {
    if (c >= 0x10000) {
      // Characters past U+FFFF become a surrogate pair: U+1D465 less 0x10000 is 0xD465, whose
      // upper bits give D835 and lower ten DC65.
      c -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (c >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string pdfdoc_bytes(std::string_view utf8) {
  std::string out;
  for (char32_t c : decode_utf8(utf8)) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

std::vector<PdfText> text_lines(const std::vector<std::string>& lines, double x, double top, double leading,
                                double size, const std::string& font) {
  std::vector<PdfText> out;
  // PDF heights grow upward, so lines go down by subtracting: from 740 with leading 14 the twelfth
  // line stands at 586.
  double y = top;
  for (const auto& line : lines) {
    out.push_back(PdfText{x, y, line, font, size, 0.0});
    y -= leading;
  }
  return out;
}

std::vector<std::string> sample_lines(std::size_t count, std::size_t seed) {
  static const char* const kWords[] = {
      "the",      "model",     "estimates", "variance",  "of",        "regression", "data",    "with",
      "robust",   "standard",  "errors",    "for",       "each",      "cluster",    "we",      "show",
      "that",     "sampling",  "methods",   "improve",   "accuracy",  "in",         "large",   "studies",
      "results",  "indicate",  "a",         "strong",    "effect",    "between",    "groups",  "and",
      "analysis", "procedure", "uses",      "iterative", "weighting", "under",      "general", "conditions"};
  constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::vector<std::string> lines;
  // A linear congruential generator, so that equal arguments give equal lines on repeated runs.
  // The state is unsigned and may wrap.
  std::size_t state = seed * 7919 + 17;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line;
    // Words are added until 62 characters are reached; with ten letters in the longest word a line
    // has 62 to 72 characters.
    while (line.size() < 62) {
      state = state * 1103515245 + 12345;
      // The low bits of such a generator repeat after short cycles, so they are shifted out before
      // the word is chosen.
      const char* word = kWords[(state >> 8) % kWordCount];
      if (!line.empty()) line.push_back(' ');
      line += word;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

PdfSpec single_page_pdf(const std::vector<std::string>& lines) {
  PdfSpec spec;
  PdfPageSpec page;
  page.texts = text_lines(lines, 72, 770);
  spec.pages.push_back(std::move(page));
  return spec;
}

PdfSpec two_column_pdf() {
  PdfSpec spec;
  PdfPageSpec page;
  page.texts.push_back(PdfText{72, 790, "A Study of Column Reading Order in Research Papers", "Helvetica-Bold", 16, 0});
  std::vector<std::string> left;
  std::vector<std::string> right;
  for (int i = 1; i <= 12; ++i) left.push_back(fmt::format("Left column line {} reads first in order", i));
  for (int i = 1; i <= 12; ++i) right.push_back(fmt::format("Right column line {} comes after left", i));
  // The left column goes into the stream before the right one, on the same baselines from 740 to
  // 586, so reading straight across would mix the two.
  for (auto& t : text_lines(left, 56, 740, 14, 9, "Times-Roman")) page.texts.push_back(std::move(t));
  for (auto& t : text_lines(right, 310, 740, 14, 9, "Times-Roman")) page.texts.push_back(std::move(t));
  spec.pages.push_back(std::move(page));
  return spec;
}

PdfSpec hyphenated_break_pdf() {
  return single_page_pdf({
      "A simple paragraph of running text follows here, and the exam-",
      "ple shows how a word broken across two lines is joined again when",
      "the text is read back from the page by the extraction engines.",
  });
}

// UTF-8 bytes of the ligatures U+FB01, U+FB02 and U+FB03. The literal is split after \x83 because
// the c of "cient" would be read as another hex digit.
PdfSpec ligature_pdf() {
  return single_page_pdf({
      "The \xEF\xAC\x81nal results of the e\xEF\xAC\x83" "cient \xEF\xAC\x82ow model are shown here,",
      "and the \xEF\xAC\x81rst \xEF\xAC\x81gure compares them with earlier work in detail.",
  });
}

PdfSpec rotated_page_pdf() {
  // Displayed upright on a page turned by 90 degrees: the text's baseline runs up the unrotated
  // page, from the bottom-left corner of the displayed page.
  PdfSpec spec;
  PdfPageSpec page;
  page.width = 595;
  page.height = 842;
  page.rotate = 90;
  const auto lines = std::vector<std::string>{
      "Rotated page text reads upright once the page is turned for display.",
      "A second line of the rotated page follows the first one below it.",
  };
  // On the unrotated page the second line stands 18 points to the right; the clockwise turn for
  // display puts it below the first.
  double x = 100;
  for (const auto& line : lines) {
    page.texts.push_back(PdfText{x, 72, line, "Helvetica", 12, 90});
    x += 18;
  }
  spec.pages.push_back(std::move(page));
  return spec;
}

std::string with_junk_after_eof(std::string pdf, std::string_view junk) {
  pdf += junk;
  return pdf;
}

std::string truncated_pdf(std::string_view pdf) {
  const std::size_t cut = pdf.size() / 2;
  return std::string(pdf.substr(0, cut));
}

std::string not_a_pdf() { return "This is a plain text file, not a PDF document.\n"; }

// Object 10 + d draws object 11 + d `fanout` times, and the last form shows one letter. The letter
// is thus drawn fanout^(depth - 1) times: depth 4 and fanout 10 make 1000 draws from four forms.
// There is no cross-reference table, so a reader has to find the objects by scanning.
std::string nested_forms_pdf(int depth, int fanout) {
  std::string s = "%PDF-1.4\n";
  s += "1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n";
  s += "2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n";
  s += "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Resources<</XObject<</X 10 0 R>>"
       "/Font<</F1 9 0 R>>>>/Contents 4 0 R>> endobj\n";
  s += "4 0 obj <</Length 5>> stream\n/X Do\nendstream endobj\n";
  s += "9 0 obj <</Type/Font/Subtype/Type1/BaseFont/Helvetica>> endobj\n";
  for (int d = 0; d < depth; ++d) {
    std::string body;
    if (d + 1 < depth) {
      for (int k = 0; k < fanout; ++k) body += "/X Do ";
    } else {
      body = "BT /F1 1 Tf 1 0 0 1 10 10 Tm (x) Tj ET";
    }
    s += fmt::format(
        "{} 0 obj <</Type/XObject/Subtype/Form/BBox[0 0 595 842]/Resources<</XObject<</X {} 0 R>>"
        "/Font<</F1 9 0 R>>>>/Length {}>> stream\n{}\nendstream endobj\n",
        10 + d, 11 + d, body.size(), body);
  }
  s += "trailer <</Root 1 0 R>>\n%%EOF\n";
  return s;
}

namespace {

// A whole file around the bodies of objects 1, 2, ... (object 1 the catalog), with its
// cross-reference table.
std::string assemble_pdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is written, since the table needs the byte where it starts; object 1
    // is at 9, after the header line.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n", i + 1) + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Entries are fixed at 20 bytes, line end included. Entry 0 heads the list of free objects,
  // which is why the table's size is one above the object count.
  for (std::size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<</Size {}/Root 1 0 R>>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

}  // namespace

// `count` is pasted in as given, so it can disagree with the Kids array, whose one page written
// here is object 3. `extra_kids` adds references after it.
std::string claimed_pages_pdf(const std::string& count, const std::string& extra_kids) {
  const std::string text = "BT /F1 12 Tf 72 700 Td (Hello pages) Tj ET";
  const std::vector<std::string> objects = {
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R " + extra_kids + "]/Count " + count + ">>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Resources<</Font<</F1 5 0 R>>>>/Contents 4 0 R>>",
      "<</Length " + std::to_string(text.size()) + ">>stream\n" + text + "\nendstream",
      "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"};
  return assemble_pdf(objects);
}

std::string text_bomb_pdf(std::size_t content_bytes, bool one_text_object, int pages, int bomb_page,
                          std::size_t string_chars) {
  const std::string sentence = "The quick brown fox jumps over the lazy dog again";
  std::string shown;
  while (shown.size() < string_chars) shown += shown.empty() ? sentence : " " + sentence;
  shown.resize(string_chars);
  Deflater deflater(Z_BEST_SPEED);
  // Counts the lines before compression, without the outer BT and ET, so the lines stop less than
  // one line past `content_bytes`.
  std::size_t written = 0;
  std::string chunk;
  if (one_text_object) chunk = "BT /F1 1 Tf\n";
  for (std::size_t i = 0; written < content_bytes; ++i) {
    // Since 7 divides 700, the positions repeat after 700 lines; x runs from 40 to 460 and y from
    // 60 to 759.
    std::string line = fmt::format("{}1 0 0 1 {} {} Tm ({}) Tj{}\n", one_text_object ? "" : "BT /F1 1 Tf ",
                                   40 + (i % 7) * 70, 60 + (i % 700), shown, one_text_object ? "" : " ET");
    written += line.size();
    chunk += line;
    // Feeding about a mebibyte at a time keeps the uncompressed content from being held in memory
    // whole.
    if (chunk.size() >= (1u << 20)) {
      deflater.feed(chunk);
      chunk.clear();
    }
  }
  if (one_text_object) chunk += "ET\n";
  deflater.feed(chunk, true);
  const std::string& compressed = deflater.out();

  // 1 catalog, 2 page tree, 3 font, then per page its page object and its content stream.
  std::vector<std::string> objects = {"<</Type/Catalog/Pages 2 0 R>>", "", "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"};
  std::string kids;
  for (int p = 1; p <= pages; ++p) {
    // Object numbers start at 1, so the next one is the size plus one. With three objects in
    // place, page 1 is object 4 with content 5, page 2 object 6 with content 7.
    const int page_obj = static_cast<int>(objects.size()) + 1;
    kids += fmt::format("{} 0 R ", page_obj);
    objects.push_back(fmt::format("<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Resources<</Font<</F1 3 0 R>>>>"
                                  "/Contents {} 0 R>>",
                                  page_obj + 1));
    if (p == bomb_page) {
      objects.push_back(fmt::format("<</Length {}/Filter/FlateDecode>>stream\n", compressed.size()) + compressed +
                        "\nendstream");
    } else {
      const std::string text = fmt::format("BT /F1 12 Tf 72 720 Td (Ordinary text on page {}) Tj ET", p);
      objects.push_back(fmt::format("<</Length {}>>stream\n{}\nendstream", text.size(), text));
    }
  }
  objects[1] = fmt::format("<</Type/Pages/Kids[{}]/Count {}>>", kids, pages);
  return assemble_pdf(objects);
}

std::string page_bomb_pdf(int pages, std::size_t chars_per_page) {
  const std::string sentence = "The quick brown fox jumps over the lazy dog again ";
  std::string shown;
  while (shown.size() < 1000) shown += sentence;
  shown.resize(1000);
  std::string content = "BT /F1 1 Tf\n";
  // Steps by the 1000 characters of `shown`, so 2500 asked for gives three strings, 3000
  // characters.
  for (std::size_t i = 0, n = 0; n < chars_per_page; ++i, n += shown.size())
    content += fmt::format("1 0 0 1 {} {} Tm ({}) Tj\n", 40 + (i % 7) * 70, 60 + (i % 700), shown);
  content += "ET\n";
  // Compressed once and shared: each page names object 4 as its contents, so the text a reader
  // extracts grows with `pages` while the file gains one small object per page.
  const std::string compressed = deflate_bytes(content, Z_BEST_COMPRESSION);
  // 1 catalog, 2 page tree, 3 font, 4 the shared content stream, then the pages.
  std::vector<std::string> objects = {"<</Type/Catalog/Pages 2 0 R>>", "",
                                      "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
                                      fmt::format("<</Length {}/Filter/FlateDecode>>stream\n", compressed.size()) +
                                          compressed + "\nendstream"};
  std::string kids;
  for (int p = 1; p <= pages; ++p) {
    kids += fmt::format("{} 0 R ", objects.size() + 1);
    objects.push_back(
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Resources<</Font<</F1 3 0 R>>>>/Contents 4 0 R>>");
  }
  objects[1] = fmt::format("<</Type/Pages/Kids[{}]/Count {}>>", kids, pages);
  return assemble_pdf(objects);
}

}  // namespace papyrel::testing
