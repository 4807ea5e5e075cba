/*
 * Opens PDFs with MuPDF and answers questions about their page count, Info strings and encryption.
 * Loading by path parses the whole file and, if that fails, tries again on the bytes up to the
 * last end marker. Info strings are fetched as raw bytes and then decoded to UTF-8 with white
 * space folded. The encryption test works on the file's bytes alone, without a parse. MuPDF errors
 * end inside the function that made the call and come out as an error result, zero or an absent
 * value.
 */
#include "pdf_import/pdf_document.h"

#include <array>

#include <mupdf/pdf.h>

#include "pdf_import/mupdf_context.h"
#include "pdf_import/plain_text.h"
#include "utils/files.h"
#include "utils/json_strict.h"
#include "utils/text.h"

namespace papyrel::pdf_import {

// The object-model reader works in a context of its own per document, outside the native engine's
// process-wide lock. Engine calls sit in fz_try blocks that create no C++ objects.

struct PdfDocument::Impl {
  fz_context* ctx = nullptr;
  std::string bytes;  // the reader reads from this buffer for the document's whole life
  pdf_document* doc = nullptr;

  // The document is dropped first because that needs a live context, and the buffer, being a
  // member, outlives both. After a failed parse the document is null, which the drop call accepts.
  ~Impl() {
    if (ctx == nullptr) return;
    pdf_drop_document(ctx, doc);
    fz_drop_context(ctx);
  }
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr can delete Impl only where that
// type is complete.
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

// A moved-from document has no Impl, so neither accessor may be called on it.
fz_context* PdfDocument::engine_context() const { return impl_->ctx; }
pdf_document* PdfDocument::engine_document() const { return impl_->doc; }

std::uint32_t PdfDocument::page_count() const {
  fz_context* ctx = impl_->ctx;
  int count = 0;
  // MuPDF errors come back through longjmp, after which a local changed in the try block is
  // reliable only when marked with fz_var. An error and a negative count both read as zero pages.
  fz_var(count);
  fz_try(ctx) { count = pdf_count_pages(ctx, impl_->doc); }
  fz_catch(ctx) { count = 0; }
  return count < 0 ? 0u : static_cast<std::uint32_t>(count);
}

namespace {

Result<PdfDocument> parse_document(std::string bytes) {
  auto impl = std::make_unique<PdfDocument::Impl>();
  impl->ctx = mupdf::new_context();
  if (impl->ctx == nullptr) return Err("cannot create reader context");
  impl->bytes = std::move(bytes);
  fz_context* ctx = impl->ctx;
  fz_stream* stream = nullptr;
  pdf_document* doc = nullptr;
  const char* failure = nullptr;
  // Taken after the move into impl, since moving a short string can relocate its characters. The
  // memory stream keeps this pointer and makes no copy.
  auto* data = reinterpret_cast<unsigned char*>(impl->bytes.data());
  const std::size_t size = impl->bytes.size();
  fz_var(stream);
  fz_var(doc);
  fz_var(failure);
  fz_try(ctx) {
    stream = fz_open_memory(ctx, data, size);
    doc = pdf_open_document_with_stream(ctx, stream);
    // A refused password is thrown like a parse error, so it takes the same clean-up path.
    if (pdf_needs_password(ctx, doc) && !pdf_authenticate_password(ctx, doc, ""))
      fz_throw(ctx, FZ_ERROR_GENERIC, "document is encrypted");
    // Loads the page tree now, so a broken one fails the load rather than a later question.
    pdf_count_pages(ctx, doc);
  }
  // The document holds its own reference to the stream, so this one is released on success as
  // well.
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    pdf_drop_document(ctx, doc);
    doc = nullptr;
    failure = fz_caught_message(ctx);
  }
  // The message lives in the context, so it is copied before impl is destroyed on return.
  if (failure != nullptr) return Err(std::string(failure));
  // Set only on success: after a failure the document has already been dropped, and the destructor
  // must not drop it again.
  impl->doc = doc;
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
          // Joins a surrogate pair: D83D DE00 gives 10000 + F400 + 200 = 1F600 in hex. The extra
          // increment skips the low half.
          utils::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          ++k;
          continue;
        }
      }
      // A high surrogate without its low half costs one replacement character, and the next unit
      // is still decoded on its own.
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
  // Zero means that the byte has no character; the caller leaves such bytes out.
  if (b < 0x20 || b == 0x7F) return 0;
  // In this encoding these two codes are curly quotes. The straight apostrophe and the grave
  // accent sit at 0xA9 and 0xC1 in the table.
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
  // The table starts at 0xA0, so 0x80 to 0x9F must leave before the subtraction. Byte 0xAE reads
  // index 14, the fi ligature U+FB01.
  if (b < 0xA0) return 0;
  return kHigh[b - 0xA0];
}

// A byte-order mark decides first, then UTF-8 validity, and the single-byte table is the last
// resort. Plain ASCII counts as UTF-8, so its apostrophe stays straight there. Text that folds to
// nothing is reported as absent.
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

// Parses a copy, so the caller's buffer may go away. Unlike loading by path, this makes no second
// attempt on shortened bytes.
Result<PdfDocument> load_pdf_document_from_bytes(std::string_view bytes) {
  auto doc = parse_document(std::string(bytes));
  if (!doc) return Errf("Failed to load PDF: {}", doc.error());
  return doc;
}

Result<PdfDocument> load_pdf_document(const std::string& path) {
  std::string first_error;
  {
    auto bytes = utils::read_file(path);
    if (!bytes) {
      first_error = bytes.error();
    } else {
      auto doc = parse_document(std::move(*bytes));
      if (doc) return doc;
      first_error = doc.error();
    }
  }
  // The first buffer was moved into the failed parse, so the file is read afresh. Without bytes to
  // cut off, a retry would see the same input; then, and when the retry fails too, the first error
  // is reported.
  auto again = utils::read_file(path);
  if (!again) return Errf("Failed to load PDF: {}", again.error());
  const auto cut = truncate_after_last_eof(*again);
  if (!cut) return Errf("Failed to load PDF: {}", first_error);
  again->resize(*cut);
  auto doc = parse_document(std::move(*again));
  if (doc) return doc;
  return Errf("Failed to load PDF: {}", first_error);
}

Result<std::uint32_t> count_pdf_pages(const std::string& path) {
  PAPYREL_TRY(auto doc, load_pdf_document(path));
  return doc.page_count();
}

std::optional<std::string> read_info_string(const PdfDocument& document, std::string_view key) {
  fz_context* ctx = document.impl().ctx;
  pdf_document* doc = document.impl().doc;
  // The C lookup needs a terminating zero, which a view may lack. The copy is made before the try
  // block because a longjmp would skip its destructor.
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
  // The bytes still belong to the document's string object, and decoding copies them while the
  // document is alive.
  return decode_info_string_bytes(std::string_view(data, length));
}

// A file that cannot be loaded gives the same empty fields as one without Info strings.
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
  // When the last trailer keyword stands before the last end marker, the span between them alone
  // decides: with the keyword at 900 and the marker at 1000, bytes 900 to 999 are searched.
  // Without an end marker the span runs to the end of the data.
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
  // Reached without a trailer keyword, or when the last one follows the last end marker. The final
  // 16384 bytes are searched instead, and fewer than 8 bytes cannot hold the name.
  if (n < 8) return false;
  const std::size_t tail = std::min<std::size_t>(n, 16384);
  return bytes.substr(n - tail).find("/Encrypt") != std::string_view::npos;
}

// An unreadable file also gives false, so that answer does not show that the file can be opened.
bool is_pdf_encrypted(const std::string& path) {
  auto bytes = utils::read_file(path);
  if (!bytes) return false;
  return bytes_look_encrypted(*bytes);
}

// The file is loaded twice, for the texts and for the count. Either load can fail alone, leaving
// absent texts or zero pages.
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

}  // namespace papyrel::pdf_import
