/*
 * Copies a PDF file's object graph out of MuPDF, one object at a time, into self-contained values
 * that hold no MuPDF pointers. A fetch loads the object by number, converts its direct content
 * recursively and then drops the MuPDF object; nested references come out as ids that the caller
 * can pass to a further fetch. Page listing supplies the ids to start from, and stream bytes are
 * loaded separately, so fetching a stream yields only its dictionary. MuPDF reports errors by long
 * jumps, so the calls expected to fail sit in fz_try blocks, and the outcome leaves them through
 * local variables as an empty optional or an error text. Every method works through the one
 * context and document held by the source.
 */
#include "figures/pdf_objects.h"

#include <mupdf/pdf.h>

namespace papyrel::figures {

PdfObject::PdfObject() = default;
PdfObject::~PdfObject() = default;
PdfObject::PdfObject(const PdfObject&) = default;
PdfObject::PdfObject(PdfObject&&) noexcept = default;
PdfObject& PdfObject::operator=(const PdfObject&) = default;
PdfObject& PdfObject::operator=(PdfObject&&) noexcept = default;

namespace {

// Direct objects are trees in the file; this only bounds hostile nesting.
constexpr int kMaxDirectDepth = 64;

}  // namespace

// Searches linearly, so the first entry wins if a key occurs twice. The pointer refers into
// `entries` and is valid only while this object lives and its entries are unchanged.
const PdfObject* PdfObject::get(std::string_view key) const {
  if (!has_entries()) return nullptr;
  for (const auto& e : entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

// Like the other factories, sets the kind and the one field that belongs to it; the remaining
// fields keep their defaults, so readers must check the kind first.
PdfObject PdfObject::boolean_value(bool v) {
  PdfObject o;
  o.kind = Kind::Boolean;
  o.boolean = v;
  return o;
}

PdfObject PdfObject::integer_value(std::int64_t v) {
  PdfObject o;
  o.kind = Kind::Integer;
  o.integer = v;
  return o;
}

PdfObject PdfObject::real_value(double v) {
  PdfObject o;
  o.kind = Kind::Real;
  o.real = v;
  return o;
}

PdfObject PdfObject::name(std::string n) {
  PdfObject o;
  o.kind = Kind::Name;
  o.text = std::move(n);
  return o;
}

PdfObject PdfObject::string_value(std::string bytes) {
  PdfObject o;
  o.kind = Kind::String;
  o.text = std::move(bytes);
  return o;
}

PdfObject PdfObject::array(std::vector<PdfObject> items) {
  PdfObject o;
  o.kind = Kind::Array;
  o.items = std::move(items);
  return o;
}

PdfObject PdfObject::dictionary(std::vector<PdfDictEntry> entries) {
  PdfObject o;
  o.kind = Kind::Dictionary;
  o.entries = std::move(entries);
  return o;
}

PdfObject PdfObject::reference(std::uint32_t number, std::uint16_t generation) {
  PdfObject o;
  o.kind = Kind::Reference;
  o.id = {number, generation};
  return o;
}

std::optional<PdfObject> resolve_dictionary(const PdfObjectSource& source, const PdfObject& object) {
  if (object.is(PdfObject::Kind::Dictionary)) return object;
  if (!object.is(PdfObject::Kind::Reference)) return std::nullopt;
  // Follows one step only: a reference whose target is itself a reference gives none, which keeps
  // a cycle from looping here.
  auto fetched = source.fetch(object.id);
  if (!fetched || !fetched->is(PdfObject::Kind::Dictionary)) return std::nullopt;
  return fetched;
}

std::pair<bool, std::uint32_t> dict_integer_u32(const PdfObject& dict, std::string_view key) {
  const PdfObject* v = dict.get(key);
  if (v == nullptr || !v->is(PdfObject::Kind::Integer)) return {false, 0};
  // Wraps instead of rejecting values outside 32 bits: -1 becomes 4294967295 and 4294967297
  // becomes 1. Callers that need a range check must make it themselves.
  return {true, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->integer) & 0xffffffffu)};
}

namespace {

// Converts a direct object; references are kept as references, never resolved (none of these
// accessors throws on a direct object).
PdfObject convert(fz_context* ctx, pdf_obj* obj, int depth) {
  if (obj == nullptr) return PdfObject::null();
  // This test has to come first: the type checks below look through a reference to its target, so
  // a reference would otherwise be expanded in place and a cycle followed.
  if (pdf_is_indirect(ctx, obj)) {
    const int num = pdf_to_num(ctx, obj);
    const int gen = pdf_to_gen(ctx, obj);
    return PdfObject::reference(static_cast<std::uint32_t>(num < 0 ? 0 : num),
                                static_cast<std::uint16_t>(gen < 0 ? 0 : gen));
  }
  if (pdf_is_bool(ctx, obj)) return PdfObject::boolean_value(pdf_to_bool(ctx, obj) != 0);
  if (pdf_is_int(ctx, obj)) return PdfObject::integer_value(pdf_to_int64(ctx, obj));
  if (pdf_is_real(ctx, obj)) return PdfObject::real_value(pdf_to_real(ctx, obj));
  if (pdf_is_name(ctx, obj)) return PdfObject::name(pdf_to_name(ctx, obj));
  // Built from pointer and length because a PDF string may contain zero bytes.
  if (pdf_is_string(ctx, obj))
    return PdfObject::string_value(std::string(pdf_to_str_buf(ctx, obj), pdf_to_str_len(ctx, obj)));
  // Placed after the scalar cases, so at depth 64 a number or name still converts, while an array
  // or dictionary becomes null. Its siblings are unaffected.
  if (depth >= kMaxDirectDepth) return PdfObject::null();
  if (pdf_is_array(ctx, obj)) {
    const int n = pdf_array_len(ctx, obj);
    std::vector<PdfObject> items;
    items.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
    // Unconvertible elements are stored as null rather than skipped, so indexes match those in the
    // file.
    for (int i = 0; i < n; ++i) items.push_back(convert(ctx, pdf_array_get(ctx, obj, i), depth + 1));
    return PdfObject::array(std::move(items));
  }
  if (pdf_is_dict(ctx, obj)) {
    const int n = pdf_dict_len(ctx, obj);
    std::vector<PdfDictEntry> entries;
    entries.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) {
      pdf_obj* key = pdf_dict_get_key(ctx, obj, i);
      if (!pdf_is_name(ctx, key)) continue;
      entries.push_back({pdf_to_name(ctx, key), convert(ctx, pdf_dict_get_val(ctx, obj, i), depth + 1)});
    }
    return PdfObject::dictionary(std::move(entries));
  }
  return PdfObject::null();
}

// A loaded object with a reference held, or null; `is_stream` tells whether it has a stream.
pdf_obj* load_object(fz_context* ctx, pdf_document* doc, std::uint32_t number, bool& is_stream) {
  pdf_obj* obj = nullptr;
  int stream = 0;
  // Locals changed inside fz_try and read after a long jump need fz_var, or their values would be
  // indeterminate in the catch block.
  fz_var(obj);
  fz_var(stream);
  fz_try(ctx) {
    const int count = pdf_xref_len(ctx, doc);
    // Object 0 heads the free list and is never a usable object. With a table length of 10,
    // numbers 1 to 9 pass.
    if (number == 0 || number >= static_cast<std::uint32_t>(count)) fz_throw(ctx, FZ_ERROR_GENERIC, "no such object");
    obj = pdf_load_object(ctx, doc, static_cast<int>(number));
    stream = pdf_obj_num_is_stream(ctx, doc, static_cast<int>(number));
  }
  fz_catch(ctx) {
    // The object may already be loaded when the stream check throws, so its reference is released
    // here; dropping null does nothing.
    pdf_drop_obj(ctx, obj);
    obj = nullptr;
  }
  is_stream = stream != 0;
  return obj;
}

// Takes over the caller's reference: the bytes are copied first because the storage goes away with
// the buffer.
Result<std::string> take_buffer(fz_context* ctx, fz_buffer* buffer) {
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, buffer, &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  fz_drop_buffer(ctx, buffer);
  return out;
}

}  // namespace

PdfFileObjects::PdfFileObjects(pdf::PdfDocument document) : document_(std::move(document)) {}

namespace {

// The object id of the page at 0-based `index`; number 0 when it cannot be looked up.
PdfObjectId page_object_id(fz_context* ctx, pdf_document* doc, int index) {
  int num = 0;
  int gen = 0;
  fz_var(num);
  fz_var(gen);
  fz_try(ctx) {
    // The page is borrowed from the document, so it is not dropped here.
    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, index);
    // With the document's page map built (pdf_document.h) the page comes as the object itself,
    // which knows the number it was loaded from; without it, as a reference.
    if (pdf_is_indirect(ctx, page)) {
      num = pdf_to_num(ctx, page);
      gen = pdf_to_gen(ctx, page);
    } else {
      num = pdf_obj_parent_num(ctx, page);
    }
  }
  fz_catch(ctx) { num = 0; }
  if (num <= 0) return {};
  return {static_cast<std::uint32_t>(num), static_cast<std::uint16_t>(gen)};
}

}  // namespace

std::vector<std::pair<std::uint32_t, PdfObjectId>> PdfFileObjects::pages() const {
  std::vector<std::pair<std::uint32_t, PdfObjectId>> out;
  const std::uint32_t count = document_.page_count();
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The index counts from 0 and the reported page number from 1. A skipped page leaves a gap
    // instead of renumbering: if the second of three has no id, the list holds pages 1 and 3.
    const PdfObjectId id = page_object_id(document_.engine_context(), document_.engine_document(), static_cast<int>(i));
    // A page that is no indirect object has no id to fetch it by; it is left out.
    if (id.number != 0) out.emplace_back(i + 1, id);
  }
  return out;
}

std::optional<PdfObject> PdfFileObjects::fetch(PdfObjectId id) const {
  fz_context* ctx = document_.engine_context();
  bool is_stream = false;
  pdf_obj* obj = load_object(ctx, document_.engine_document(), id.number, is_stream);
  if (obj == nullptr) return std::nullopt;
  // The conversion copies everything, so the MuPDF object can be dropped straight afterwards.
  PdfObject out = convert(ctx, obj, 0);
  pdf_drop_obj(ctx, obj);
  if (is_stream) {
    if (!out.is(PdfObject::Kind::Dictionary)) return std::nullopt;
    // MuPDF presents a stream object as its dictionary, so only the kind changes and the entries
    // stay. The id is kept because the stream's bytes are loaded by it.
    out.kind = PdfObject::Kind::Stream;
    out.id = id;
  } else if (out.is(PdfObject::Kind::Null)) {
    return std::nullopt;
  }
  return out;
}

Result<std::string> PdfFileObjects::raw_stream(PdfObjectId id) const {
  fz_context* ctx = document_.engine_context();
  pdf_document* doc = document_.engine_document();
  fz_buffer* buffer = nullptr;
  const char* failure = nullptr;
  fz_var(buffer);
  fz_var(failure);
  fz_try(ctx) { buffer = pdf_load_raw_stream_number(ctx, doc, static_cast<int>(id.number)); }
  fz_catch(ctx) { failure = fz_caught_message(ctx); }
  // Returns only after the try and catch blocks have ended, since leaving fz_try by a return would
  // unbalance the context's error stack. The message is copied because the context owns it.
  if (failure != nullptr) return Err(std::string(failure));
  return take_buffer(ctx, buffer);
}

namespace {

// The decoded bytes of one content stream (`part` of the page's Contents); none for an element
// that is no stream.
Result<std::optional<std::string>> load_content_part(fz_context* ctx, pdf_obj* part) {
  fz_buffer* buffer = nullptr;
  const char* failure = nullptr;
  fz_var(buffer);
  fz_var(failure);
  fz_try(ctx) {
    if (pdf_is_stream(ctx, part)) buffer = pdf_load_stream(ctx, part);
  }
  fz_catch(ctx) { failure = fz_caught_message(ctx); }
  if (failure != nullptr) return Err(std::string(failure));
  if (buffer == nullptr) return std::optional<std::string>();
  PAPYREL_TRY(auto bytes, take_buffer(ctx, buffer));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

Result<std::string> PdfFileObjects::page_content(PdfObjectId page) const {
  fz_context* ctx = document_.engine_context();
  bool is_stream = false;
  pdf_obj* page_obj = load_object(ctx, document_.engine_document(), page.number, is_stream);
  if (page_obj == nullptr) return Err("page object cannot be read");
  std::string out;
  Status status;
  // Borrowed from the page object, which must therefore stay alive until the loop is done. A page
  // without Contents runs no iteration and yields an empty string, not an error.
  pdf_obj* contents = pdf_dict_get(ctx, page_obj, PDF_NAME(Contents));
  const bool is_array = pdf_is_array(ctx, contents) != 0;
  const int n = is_array ? pdf_array_len(ctx, contents) : (contents != nullptr ? 1 : 0);
  for (int i = 0; i < n; ++i) {
    auto part = load_content_part(ctx, is_array ? pdf_array_get(ctx, contents, i) : contents);
    if (!part) {
      status = Err(part.error());
      // Leaves the loop instead of returning so that the page object is still dropped below. The
      // parts gathered so far are discarded.
      break;
    }
    if (!*part) continue;
    // Keeps the last token of one part from fusing with the first of the next: "1 0" followed by
    // "0 rg" would otherwise read "1 00 rg".
    if (!out.empty()) out.push_back('\n');
    out += **part;
  }
  pdf_drop_obj(ctx, page_obj);
  if (!status) return Err(status.error());
  return out;
}

Result<std::unique_ptr<PdfFileObjects>> open_pdf_objects(const std::string& path) {
  PAPYREL_TRY(auto document, pdf::load_pdf_document(path));
  return std::make_unique<PdfFileObjects>(std::move(document));
}

}  // namespace papyrel::figures
