// The PDF object model as the figure code reads it: plain values (null, boolean, integer, real,
// name, string, array, dictionary with its entries in file order, stream, reference) and a source
// that lists the pages, fetches objects by id and hands out stream bytes. References inside a
// fetched object stay references; the caller decides which to follow, so cyclic files cannot make
// a walk run away.
//
// `PdfFileObjects` is the source over a loaded PDF file (the object-model reader of the text
// module, in a context of its own). It belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdf/pdf_document.h"
#include "utils/result.h"

namespace papyrel::figures {

struct PdfObjectId {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  auto operator<=>(const PdfObjectId&) const = default;
};

struct PdfDictEntry;

struct PdfObject {
  enum class Kind { Null, Boolean, Integer, Real, Name, String, Array, Dictionary, Stream, Reference };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;                   // the bytes of a name (without "/") or of a string
  std::vector<PdfObject> items;       // array elements
  std::vector<PdfDictEntry> entries;  // dictionary entries, or a stream's dictionary
  PdfObjectId id;                     // a reference's target, or the stream's own object

  // Defined where PdfDictEntry is complete: clang cannot make them here for a list of a type only
  // declared so far.
  PdfObject();
  ~PdfObject();
  PdfObject(const PdfObject&);
  PdfObject(PdfObject&&) noexcept;
  PdfObject& operator=(const PdfObject&);
  PdfObject& operator=(PdfObject&&) noexcept;

  bool is(Kind k) const { return kind == k; }
  bool is_number() const { return kind == Kind::Integer || kind == Kind::Real; }
  bool is_name(std::string_view name) const { return kind == Kind::Name && text == name; }
  bool has_entries() const { return kind == Kind::Dictionary || kind == Kind::Stream; }
  double number() const { return kind == Kind::Integer ? static_cast<double>(integer) : real; }
  // The entry under `key` of a dictionary or stream, or null when absent (or not a dictionary).
  const PdfObject* get(std::string_view key) const;

  static PdfObject null() { return {}; }
  static PdfObject boolean_value(bool v);
  static PdfObject integer_value(std::int64_t v);
  static PdfObject real_value(double v);
  static PdfObject name(std::string n);
  static PdfObject string_value(std::string bytes);
  static PdfObject array(std::vector<PdfObject> items);
  static PdfObject dictionary(std::vector<PdfDictEntry> entries);
  static PdfObject reference(std::uint32_t number, std::uint16_t generation = 0);
};

struct PdfDictEntry {
  std::string key;
  PdfObject value;
};

// Where the figure code gets objects from.
class PdfObjectSource {
 public:
  virtual ~PdfObjectSource() = default;
  // The pages in page-tree order: (1-based page number, page object id).
  virtual std::vector<std::pair<std::uint32_t, PdfObjectId>> pages() const = 0;
  // The object, or none when the id does not exist or cannot be read. A stream comes back with
  // kind Stream, its dictionary in `entries` and its own id in `id`.
  virtual std::optional<PdfObject> fetch(PdfObjectId id) const = 0;
  // The stream's raw content (still encoded).
  virtual Result<std::string> raw_stream(PdfObjectId id) const = 0;
  // All content streams of a page, decoded and joined with line breaks.
  virtual Result<std::string> page_content(PdfObjectId page) const = 0;
};

// A dictionary itself, or the dictionary a reference names; none otherwise (a reference to a
// stream included).
std::optional<PdfObject> resolve_dictionary(const PdfObjectSource& source, const PdfObject& object);

// (present, low 32 bits) of an integer entry; (false, 0) otherwise.
std::pair<bool, std::uint32_t> dict_integer_u32(const PdfObject& dict, std::string_view key);

class PdfFileObjects : public PdfObjectSource {
 public:
  explicit PdfFileObjects(pdf::PdfDocument document);

  std::vector<std::pair<std::uint32_t, PdfObjectId>> pages() const override;
  std::optional<PdfObject> fetch(PdfObjectId id) const override;
  Result<std::string> raw_stream(PdfObjectId id) const override;
  Result<std::string> page_content(PdfObjectId page) const override;

 private:
  pdf::PdfDocument document_;
};

// load_pdf_document ("Failed to load PDF: {}") wrapped as an object source.
Result<std::unique_ptr<PdfFileObjects>> open_pdf_objects(const std::string& path);

}  // namespace papyrel::figures
