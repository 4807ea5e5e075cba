/*
 * Keeps each object's body in a vector slot, one below its number, and lays out the file when
 * bytes() is called. Numbers never shift once given, so objects can refer to one another through
 * ref() before their bodies are set. Streams and pages are built on the same reserve, add and set
 * steps, and bytes() fills in the catalog and page tree on a copy.
 */
#include "support/raw_pdf.h"

#include <stdexcept>

#include <fmt/format.h>
#include <zlib.h>

namespace papyrel::testing {

RawPdf::RawPdf() : bodies_(2) {}

int RawPdf::reserve() {
  bodies_.emplace_back();
  return static_cast<int>(bodies_.size());
}

int RawPdf::add(std::string body) {
  bodies_.push_back(std::move(body));
  return static_cast<int>(bodies_.size());
}

void RawPdf::set(int number, std::string body) {
  bodies_.at(static_cast<std::size_t>(number - 1)) = std::move(body);
  // A page tree set by hand switches off the generated one, so pages_ and pages_entries are then
  // ignored.
  if (number == kPages) pages_set_ = true;
}

int RawPdf::add_stream(const std::string& dict_entries, const std::string& bytes) {
  const int number = reserve();
  set_stream(number, dict_entries, bytes);
  return number;
}

void RawPdf::set_stream(int number, const std::string& dict_entries, const std::string& bytes) {
  set(number, fmt::format("<<{}/Length {}>>\nstream\n", dict_entries, bytes.size()) + bytes + "\nendstream");
}

int RawPdf::add_page(const std::string& entries, const std::string& content) {
  const int contents = add_stream("", content);
  const int page = add(fmt::format("<</Type/Page/Parent {}{}/Contents {}>>", ref(kPages), entries, ref(contents)));
  pages_.push_back(page);
  return page;
}

std::string RawPdf::bytes(const std::string& pages_entries) const {
  std::vector<std::string> bodies = bodies_;
  bodies[0] = fmt::format("<</Type/Catalog/Pages {}>>", ref(kPages));
  if (!pages_set_) {
    std::string kids;
    for (int p : pages_) kids += ref(p) + " ";
    bodies[1] = fmt::format("<</Type/Pages/Kids[{}]/Count {}{}>>", kids, pages_.size(), pages_entries);
  }
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    offsets.push_back(out.size());
    // A number reserved but never filled is written as a null object, which keeps later numbers
    // and offsets right.
    const std::string& body = bodies[i].empty() ? std::string("null") : bodies[i];
    out += fmt::format("{} 0 obj\n", i + 1) + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", bodies.size() + 1);
  // Each entry must be exactly 20 bytes: 10 digits, 5 digits, the letter, two separating spaces,
  // and a space plus newline at the end.
  for (std::size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<</Size {}/Root {}>>\nstartxref\n{}\n%%EOF\n", bodies.size() + 1, ref(kCatalog), xref);
  return out;
}

std::string ref(int number) { return fmt::format("{} 0 R", number); }

std::string deflate_bytes(const std::string& bytes, int level) {
  // Room for the worst case; compress2 then replaces size with the length it really used.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uLong>(bytes.size()), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

}  // namespace papyrel::testing
