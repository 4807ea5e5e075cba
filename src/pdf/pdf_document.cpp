#include "pdf/pdf_document.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include <mupdf/pdf.h>

#include "pdf/mupdf_context.h"
#include "pdf/page_guard.h"
#include "pdf/pdf_file.h"
#include "pdf/plain_text.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::pdf {

// The object-model reader works in a context of its own per document, outside the native engine's
// process-wide lock. Engine calls sit in fz_try blocks that create no C++ objects.

struct PdfDocument::Impl {
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;
  bool page_tree_prepared = false;  // prepare_page_tree ran (on the first question about pages)
  bool page_tree_loaded = false;
  int claimed_pages = 0;  // the page tree's own count, before prepare_page_tree set it to what it holds

  // The page tree made ready for questions about pages, once: a document asked only for its Info
  // fields never loads its pages.
  pdf_document* pages_ready() {
    if (!page_tree_prepared) {
      page_tree_prepared = true;
      page_tree_loaded = prepare_page_tree(ctx, doc);
    }
    return doc;
  }

  ~Impl() {
    if (ctx == nullptr) return;
    if (page_tree_loaded) release_page_tree(ctx, doc);
    pdf_drop_document(ctx, doc);
    mupdf::drop_context(ctx);
  }
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

fz_context* PdfDocument::engine_context() const { return impl_->ctx; }
pdf_document* PdfDocument::engine_document() const { return impl_->pages_ready(); }

namespace {

// A kid that the file holds but the reader cannot load (an object nested deeper than the reader
// follows, say): a page the other engine may still read, so it counts as one. A kid that names no
// object of the file is none.
bool unreadable_kid(fz_context* ctx, pdf_document* doc, pdf_obj* kid) {
  if (!pdf_is_indirect(ctx, kid) || pdf_resolve_indirect(ctx, kid) != nullptr) return false;
  const int number = pdf_to_num(ctx, kid);
  if (number <= 0 || number >= pdf_xref_len(ctx, doc)) return false;
  const pdf_xref_entry* entry = pdf_get_xref_entry(ctx, doc, number);
  return entry != nullptr && (entry->type == 'n' || entry->type == 'o');
}

// Levels of the page tree the engine's page map is built for: its builder descends one call per
// level, and a tree thousands of levels deep would run it out of stack. Real files have a handful.
constexpr std::uint64_t kMaxMappedTreeDepth = 1000;

struct TreeShape {
  std::uint64_t pages = 0;
  std::uint64_t depth = 0;  // levels of nodes above the deepest page
};

// The pages the page tree actually holds and its depth, walked from its root without recursion; a
// node reached twice (a cycle or a shared subtree) counts once, and the walk never visits more
// nodes than the file has objects. Nothing when the tree cannot be read.
std::optional<TreeShape> tree_shape(fz_context* ctx, pdf_document* doc) {
  TreeShape shape;
  bool ok = false;
  std::unordered_set<int> seen;
  std::vector<std::pair<pdf_obj*, std::uint64_t>> stack;  // node, its level
  fz_var(ok);
  fz_try(ctx) {
    const int objects = pdf_xref_len(ctx, doc);
    stack.emplace_back(pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages"), 0);
    std::size_t visited = 0;
    while (!stack.empty() && visited <= static_cast<std::size_t>(objects)) {
      const auto [node, level] = stack.back();
      stack.pop_back();
      const int number = pdf_to_num(ctx, node);
      if (!pdf_is_dict(ctx, node)) {
        if (unreadable_kid(ctx, doc, node) && seen.insert(number).second) ++shape.pages;
        continue;
      }
      if (number > 0 && !seen.insert(number).second) continue;
      ++visited;
      shape.depth = std::max(shape.depth, level);
      pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
      if (!pdf_is_array(ctx, kids)) {
        ++shape.pages;
        continue;
      }
      for (int k = pdf_array_len(ctx, kids); k-- > 0;) stack.emplace_back(pdf_array_get(ctx, kids, k), level + 1);
    }
    ok = true;
  }
  fz_catch(ctx) { ok = false; }
  if (!ok) return std::nullopt;
  return shape;
}

std::optional<std::uint64_t> pages_in_tree(fz_context* ctx, pdf_document* doc) {
  const auto shape = tree_shape(ctx, doc);
  if (!shape) return std::nullopt;
  return shape->pages;
}

// Sets the /Count of every node of the page tree to the pages it holds (first visits only, as
// pages_in_tree counts them), where it claims another number.
void set_counts_to_held_pages(fz_context* ctx, pdf_document* doc) {
  struct Node {
    pdf_obj* obj;
    int next_kid;
    std::uint64_t held;
  };
  std::unordered_set<int> seen;
  std::vector<Node> path;
  const std::size_t objects = static_cast<std::size_t>(std::max(pdf_xref_len(ctx, doc), 0));
  std::size_t visited = 0;
  pdf_obj* root = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages");
  if (!pdf_is_dict(ctx, root)) return;
  seen.insert(pdf_to_num(ctx, root));
  path.push_back({root, 0, 0});
  while (!path.empty()) {
    Node& node = path.back();
    pdf_obj* kids = pdf_dict_get(ctx, node.obj, PDF_NAME(Kids));
    if (node.next_kid < pdf_array_len(ctx, kids) && visited <= objects) {
      pdf_obj* kid = pdf_array_get(ctx, kids, node.next_kid++);
      const int number = pdf_to_num(ctx, kid);
      if (!pdf_is_dict(ctx, kid)) {
        if (unreadable_kid(ctx, doc, kid) && seen.insert(number).second) ++node.held;
        continue;
      }
      if (number > 0 && !seen.insert(number).second) continue;
      ++visited;
      if (pdf_is_array(ctx, pdf_dict_get(ctx, kid, PDF_NAME(Kids)))) {
        path.push_back({kid, 0, 0});
      } else {
        ++node.held;
      }
      continue;
    }
    const std::uint64_t held = node.held;
    if (pdf_dict_get_int(ctx, node.obj, PDF_NAME(Count)) != static_cast<int>(held))
      pdf_dict_put_int(ctx, node.obj, PDF_NAME(Count), static_cast<int64_t>(held));
    path.pop_back();
    if (!path.empty()) path.back().held += held;
  }
}

}  // namespace

bool prepare_page_tree(fz_context* ctx, pdf_document* doc) {
  bool loaded = false;
  fz_var(loaded);
  fz_try(ctx) {
    // A tree that claims more pages than the file has objects (a page is an object of its own), or
    // more than its nodes hold, is counted by what it holds, so every page it holds can be read.
    const int claimed = pdf_count_pages(ctx, doc);
    const auto shape = tree_shape(ctx, doc);
    if (shape && static_cast<std::uint64_t>(std::max(claimed, 0)) != shape->pages && shape->pages <= INT32_MAX)
      set_counts_to_held_pages(ctx, doc);
    // The engine's page map: finding a page by its number then costs nothing, where walking a
    // page list of n entries for each page costs the square of n. A tree too deep for its builder
    // has none: the engine then finds no page in it, and the second engine reads its pages.
    if (shape && shape->depth <= kMaxMappedTreeDepth && pdf_count_pages(ctx, doc) <= pdf_xref_len(ctx, doc)) {
      pdf_load_page_tree(ctx, doc);
      loaded = true;
    }
  }
  fz_catch(ctx) {}
  return loaded;
}

void release_page_tree(fz_context* ctx, pdf_document* doc) {
  fz_try(ctx) { pdf_drop_page_tree(ctx, doc); }
  fz_catch(ctx) {}
}

bool PdfDocument::pages_mapped() const {
  impl_->pages_ready();
  return impl_->page_tree_loaded;
}

std::uint32_t PdfDocument::page_count() const {
  fz_context* ctx = impl_->ctx;
  int count = 0;
  int objects = 0;
  fz_var(count);
  fz_var(objects);
  fz_try(ctx) {
    count = pdf_count_pages(ctx, impl_->pages_ready());
    objects = pdf_xref_len(ctx, impl_->doc);
  }
  fz_catch(ctx) { count = 0; }
  if (count <= 0) return 0;
  // Every page is an object of its own: a tree that claims more pages than the file has objects
  // is counted by its pages instead (callers size lists by this count).
  if (count > objects) return static_cast<std::uint32_t>(pages_in_tree(ctx, impl_->doc).value_or(0));
  return static_cast<std::uint32_t>(count);
}

namespace {

// Loads the document from the file's first `length` bytes (all of it without one), read through
// the engine's stream in pieces.
Result<PdfDocument> parse_document(const std::string& path, std::optional<std::uint64_t> length) {
  auto impl = std::make_unique<PdfDocument::Impl>();
  impl->ctx = mupdf::new_context();
  if (impl->ctx == nullptr) return Err("cannot create reader context");
  fz_context* ctx = impl->ctx;
  fz_stream* stream = nullptr;
  pdf_document* doc = nullptr;
  const char* failure = nullptr;
  int claimed = 0;
  fz_var(stream);
  fz_var(doc);
  fz_var(failure);
  fz_var(claimed);
  fz_try(ctx) {
    stream = open_pdf_file_stream(ctx, path, length);
    doc = pdf_open_document_with_stream(ctx, stream);
    if (pdf_needs_password(ctx, doc) && !pdf_authenticate_password(ctx, doc, ""))
      fz_throw(ctx, FZ_ERROR_GENERIC, "document is encrypted");
    // Loads the page tree now, so a broken one fails the load rather than a later question.
    claimed = pdf_count_pages(ctx, doc);
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    pdf_drop_document(ctx, doc);
    doc = nullptr;
    failure = fz_caught_message(ctx);
  }
  if (failure != nullptr) return Err(std::string(failure));
  impl->doc = doc;
  impl->claimed_pages = claimed;

  return PdfDocument(std::move(impl));
}

std::string decode_utf16(std::string_view units_bytes, bool big_endian) {
  std::string out;
  const std::size_t n = units_bytes.size() / 2;  // an odd byte at the end is ignored
  auto unit = [&](std::size_t k) -> char16_t {
    const auto hi = static_cast<unsigned char>(units_bytes[2 * k + (big_endian ? 0 : 1)]);
    const auto lo = static_cast<unsigned char>(units_bytes[2 * k + (big_endian ? 1 : 0)]);
    return static_cast<char16_t>((hi << 8) | lo);
  };
  for (std::size_t k = 0; k < n; ++k) {
    const char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < n) {
        const char16_t v = unit(k + 1);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          utils::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          ++k;
          continue;
        }
      }
      utils::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utils::append_utf8(out, 0xFFFD);
    } else {
      utils::append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

char32_t standard_encoding_char(unsigned char b) {
  // The white-space controls stay white space (folded to a space afterwards) rather than gluing
  // the words on either side together.
  if (b == 0x09 || b == 0x0A || b == 0x0D) return b;
  if (b < 0x20 || b == 0x7F) return 0;
  if (b == 0x27) return 0x2019;
  if (b == 0x60) return 0x2018;
  if (b < 0x7F) return b;
  static constexpr std::array<char32_t, 0x60> kHigh = {
      // 0xA0..0xAF
      0, 0x00A1, 0x00A2, 0x00A3, 0x2044, 0x00A5, 0x0192, 0x00A7, 0x00A4, 0x0027, 0x201C, 0x00AB, 0x2039, 0x203A,
      0xFB01, 0xFB02,
      // 0xB0..0xBF
      0, 0x2013, 0x2020, 0x2021, 0x00B7, 0, 0x00B6, 0x2022, 0x201A, 0x201E, 0x201D, 0x00BB, 0x2026, 0x2030, 0,
      0x00BF,
      // 0xC0..0xCF
      0, 0x0060, 0x00B4, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x00A8, 0, 0x02DA, 0x00B8, 0, 0x02DD, 0x02DB,
      0x02C7,
      // 0xD0..0xDF
      0x2014, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // 0xE0..0xEF
      0, 0x00C6, 0, 0x00AA, 0, 0, 0, 0, 0x0141, 0x00D8, 0x0152, 0x00BA, 0, 0, 0, 0,
      // 0xF0..0xFF
      0, 0x00E6, 0, 0, 0, 0x0131, 0, 0, 0x0142, 0x00F8, 0x0153, 0x00DF, 0, 0, 0, 0,
  };
  if (b < 0xA0) return 0;
  return kHigh[b - 0xA0];
}

std::optional<std::string> decode_info_string_bytes(std::string_view b) {
  std::string text;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  if (b.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    text = decode_utf16(b.substr(2), true);
  } else if (b.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    text = decode_utf16(b.substr(2), false);
  } else if (utils::is_valid_utf8(b)) {
    text = std::string(b);
  } else {
    for (unsigned char c : b)
      if (const char32_t u = standard_encoding_char(c); u != 0) utils::append_utf8(text, u);
  }
  std::string folded = utils::collapse_whitespace(text);
  if (folded.empty()) return std::nullopt;
  return folded;
}

Result<PdfDocument> load_pdf_document(const std::string& path) {
  if (const auto head = outweighing_tail_cut(path)) {
    if (auto doc = parse_document(path, *head)) return doc;
  }
  auto doc = parse_document(path, std::nullopt);
  if (doc) return doc;
  const std::string first_error = doc.error();
  // A file that cannot be read at all has no cut to retry with; its read error is the answer.
  if (auto regular = utils::check_regular_file(path); !regular) return Errf("Failed to load PDF: {}", regular.error());
  const auto cut = eof_cut_of_file(path);
  if (!cut) return Errf("Failed to load PDF: {}", first_error);
  auto again = parse_document(path, *cut);
  if (again) return again;
  return Errf("Failed to load PDF: {}", first_error);
}

Result<std::uint32_t> count_pdf_pages(const std::string& path) {
  PAPYREL_TRY(auto doc, load_pdf_document(path));
  return doc.page_count();
}

std::optional<std::string> read_info_string(const PdfDocument& document, std::string_view key) {
  fz_context* ctx = document.impl().ctx;
  pdf_document* doc = document.impl().doc;
  const std::string key_text(key);
  const char* key_name = key_text.c_str();
  const char* data = nullptr;
  std::size_t length = 0;
  bool found = false;
  fz_var(data);
  fz_var(length);
  fz_var(found);
  fz_try(ctx) {
    pdf_obj* info = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info));
    if (pdf_is_dict(ctx, info)) {
      pdf_obj* value = pdf_dict_gets(ctx, info, key_name);
      if (pdf_is_string(ctx, value)) {
        data = pdf_to_str_buf(ctx, value);
        length = pdf_to_str_len(ctx, value);
        found = true;
      }
    }
  }
  fz_catch(ctx) { found = false; }
  if (!found) return std::nullopt;
  return decode_info_string_bytes(std::string_view(data, length));
}

PdfInfoTexts read_pdf_info_fields(const std::string& path) {
  auto doc = load_pdf_document(path);
  if (!doc) return {};
  PdfInfoTexts texts;
  texts.title = read_info_string(*doc, "Title");
  texts.author = read_info_string(*doc, "Author");
  texts.subject = read_info_string(*doc, "Subject");
  return texts;
}

bool bytes_look_encrypted(std::string_view all) {
  std::string_view bytes = all;
  if (const auto cut = truncate_after_last_eof(all)) bytes = all.substr(0, *cut);
  const std::size_t n = bytes.size();
  const std::size_t t = bytes.rfind("trailer");
  if (t != std::string_view::npos) {
    const std::size_t eof = bytes.rfind("%%EOF");
    std::optional<std::string_view> section;
    if (eof == std::string_view::npos) {
      section = bytes.substr(t);
    } else if (eof > t) {
      section = bytes.substr(t, eof - t);
    }
    if (section) {
      if (section->size() < 8) return false;
      return section->find("/Encrypt") != std::string_view::npos;
    }
  }
  if (n < 8) return false;
  const std::size_t tail = std::min<std::size_t>(n, 16384);
  return bytes.substr(n - tail).find("/Encrypt") != std::string_view::npos;
}

bool is_pdf_encrypted(const std::string& path) { return file_looks_encrypted(path); }

namespace {

constexpr int kMaxFormDepth = 64;

// Counts the bytes of the strings that text-showing operators draw, following the forms that the
// content draws. A form already being drawn further up is not entered again.
struct TextByteCounter {
  pdf_processor super;  // first, so the engine's processor pointer is this record
  pdf_document* doc;
  fz_cookie* cookie;
  std::uint64_t limit;
  std::uint64_t bytes;
  bool over;
  int depth;
  int open_forms[kMaxFormDepth];  // object numbers of the forms being drawn
};

void add_text_bytes(fz_context* ctx, TextByteCounter* counter, std::size_t bytes) {
  counter->bytes += bytes;
  if (counter->bytes > counter->limit) {
    counter->over = true;
    counter->cookie->abort = 1;
    fz_throw(ctx, FZ_ERROR_ABORT, "page text past the character cap");
  }
}

void count_Tj(fz_context* ctx, pdf_processor* proc, char*, std::size_t len) {
  add_text_bytes(ctx, reinterpret_cast<TextByteCounter*>(proc), len);
}

void count_dquote(fz_context* ctx, pdf_processor* proc, float, float, char*, std::size_t len) {
  add_text_bytes(ctx, reinterpret_cast<TextByteCounter*>(proc), len);
}

void count_TJ(fz_context* ctx, pdf_processor* proc, pdf_obj* array) {
  std::size_t bytes = 0;
  const int n = pdf_array_len(ctx, array);
  for (int i = 0; i < n; ++i) {
    pdf_obj* item = pdf_array_get(ctx, array, i);
    if (pdf_is_string(ctx, item)) bytes += pdf_to_str_len(ctx, item);
  }
  add_text_bytes(ctx, reinterpret_cast<TextByteCounter*>(proc), bytes);
}

void count_Do_form(fz_context* ctx, pdf_processor* proc, const char*, pdf_obj* form, pdf_obj* page_resources) {
  auto* counter = reinterpret_cast<TextByteCounter*>(proc);
  if (counter->depth >= kMaxFormDepth) return;
  const int number = pdf_to_num(ctx, form);
  for (int k = 0; k < counter->depth; ++k)
    if (number != 0 && counter->open_forms[k] == number) return;
  pdf_obj* resources = pdf_dict_get(ctx, form, PDF_NAME(Resources));
  if (resources == nullptr) resources = page_resources;
  counter->open_forms[counter->depth++] = number;
  fz_try(ctx) { pdf_process_contents(ctx, proc, counter->doc, resources, form, counter->cookie); }
  fz_always(ctx) { --counter->depth; }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

// Whether the page can show text only from its own content: no form among its resources and no
// annotation that is drawn (its appearance is a form too). Links without an appearance, which
// most papers carry on many pages, draw nothing.
bool shows_text_from_content_only(fz_context* ctx, pdf_obj* page) {
  pdf_obj* annots = pdf_dict_get(ctx, page, PDF_NAME(Annots));
  const int annot_count = pdf_array_len(ctx, annots);
  for (int i = 0; i < annot_count; ++i) {
    pdf_obj* annot = pdf_array_get(ctx, annots, i);
    if (!pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Link)) ||
        pdf_dict_get(ctx, annot, PDF_NAME(AP)) != nullptr)
      return false;
  }
  pdf_obj* xobjects = pdf_dict_get(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)), PDF_NAME(XObject));
  const int n = pdf_dict_len(ctx, xobjects);
  for (int i = 0; i < n; ++i)
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, pdf_dict_get_val(ctx, xobjects, i), PDF_NAME(Subtype)), PDF_NAME(Form)))
      return false;
  return true;
}

// The inflated length of the page's content streams, read up to just past `limit`.
std::uint64_t content_length_up_to(fz_context* ctx, pdf_document* doc, pdf_obj* page, std::uint64_t limit) {
  fz_stream* stream = pdf_open_contents_stream(ctx, doc, pdf_dict_get(ctx, page, PDF_NAME(Contents)));
  std::uint64_t length = 0;
  fz_try(ctx) {
    unsigned char buffer[16384];
    while (length <= limit) {
      const std::size_t n = fz_read(ctx, stream, buffer, sizeof buffer);
      if (n == 0) break;
      length += n;
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return length;
}

}  // namespace

Result<bool> page_text_exceeds(const PdfDocument& document, std::uint32_t index, std::uint64_t limit) {
  fz_context* ctx = document.impl().ctx;
  pdf_document* doc = document.engine_document();
  {
    // Forms drawn past all measure show text past any limit; counting it would not end.
    pdf_obj* page_obj = nullptr;
    fz_var(page_obj);
    fz_try(ctx) {
      if (index <= static_cast<std::uint32_t>(INT32_MAX)) page_obj = pdf_lookup_page_obj(ctx, doc, static_cast<int>(index));
    }
    fz_catch(ctx) { page_obj = nullptr; }
    if (page_obj != nullptr) {
      auto draws = count_page_form_draws(ctx, doc, page_obj);
      if (draws && *draws > kMaxPageFormDraws) return true;
    }
  }
  fz_cookie cookie{};
  TextByteCounter* counter = nullptr;
  const char* failure = nullptr;
  bool over = false;
  const std::uint64_t refusals = mupdf::context_refusals(ctx);
  fz_var(counter);
  fz_var(failure);
  fz_var(over);
  fz_try(ctx) {
    if (index > static_cast<std::uint32_t>(INT32_MAX)) fz_throw(ctx, FZ_ERROR_GENERIC, "invalid page number");
    // A page that draws no forms shows at most as many bytes of text as its content holds, which
    // inflating alone tells; only the others are interpreted.
    pdf_obj* page_obj = pdf_lookup_page_obj(ctx, doc, static_cast<int>(index));
    if (!shows_text_from_content_only(ctx, page_obj) || content_length_up_to(ctx, doc, page_obj, limit) > limit) {
      counter = static_cast<TextByteCounter*>(pdf_new_processor(ctx, sizeof(TextByteCounter)));
      counter->super.op_Tj = count_Tj;
      counter->super.op_squote = count_Tj;
      counter->super.op_dquote = count_dquote;
      counter->super.op_TJ = count_TJ;
      counter->super.op_Do_form = count_Do_form;
      counter->doc = doc;
      counter->cookie = &cookie;
      counter->limit = limit;
      pdf_process_contents(ctx, &counter->super, doc, pdf_dict_get_inheritable(ctx, page_obj, PDF_NAME(Resources)),
                           pdf_dict_get(ctx, page_obj, PDF_NAME(Contents)), &cookie);
      // Annotation appearances are drawn, and read as text, with the page. They are read from the
      // annotations' dictionaries, without loading the page's annotation objects: a page of a
      // hundred thousand annotations would make as many, beside the engines that read the page.
      pdf_obj* annots = pdf_dict_get(ctx, page_obj, PDF_NAME(Annots));
      const int annot_count = pdf_array_len(ctx, annots);
      for (int i = 0; i < annot_count; ++i) {
        pdf_obj* annot = pdf_array_get(ctx, annots, i);
        pdf_obj* normal = pdf_dict_get(ctx, pdf_dict_get(ctx, annot, PDF_NAME(AP)), PDF_NAME(N));
        pdf_obj* form = pdf_is_stream(ctx, normal) ? normal : pdf_dict_get(ctx, normal, pdf_dict_get(ctx, annot, PDF_NAME(AS)));
        if (pdf_is_stream(ctx, form)) count_Do_form(ctx, &counter->super, nullptr, form, nullptr);
      }
      pdf_close_processor(ctx, &counter->super);
    }
  }
  fz_always(ctx) {
    if (counter != nullptr) {
      over = counter->over;
      pdf_drop_processor(ctx, &counter->super);
    }
  }
  fz_catch(ctx) { failure = fz_caught_message(ctx); }
  if (over || mupdf::context_refusals(ctx) != refusals) return true;
  if (failure != nullptr) return Err(std::string(failure));
  return false;
}

std::optional<PageTreeShortfall> PdfDocument::page_tree_shortfall() const {
  PageTreeShortfall found;
  found.claimed = static_cast<std::uint64_t>(std::max(impl_->claimed_pages, 0));
  const auto held = pages_in_tree(impl_->ctx, impl_->doc);
  if (!held || *held >= found.claimed) return std::nullopt;
  found.found = *held;
  return found;
}

std::optional<PageTreeShortfall> find_page_tree_shortfall(const std::string& path) {
  auto document = load_pdf_document(path);
  if (!document) return std::nullopt;
  return document->page_tree_shortfall();
}

PdfInfoFields read_pdf_info_metadata(const std::string& path) {
  PdfInfoTexts texts = read_pdf_info_fields(path);
  PdfInfoFields fields;
  fields.title = std::move(texts.title);
  fields.author = std::move(texts.author);
  fields.subject = std::move(texts.subject);
  auto pages = count_pdf_pages(path);
  fields.total_pages = pages ? *pages : 0;
  return fields;
}

}  // namespace papyrel::pdf
