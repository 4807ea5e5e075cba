// Hand-assembled PDF files for tests that need exact control over objects: image and form
// XObjects with any dictionary, filter chains, inherited resources, content streams. Objects are
// numbered as they are added; the file gets a correct cross-reference table.
#pragma once

#include <string>
#include <vector>

namespace papyrel::testing {

class RawPdf {
 public:
  RawPdf();  // objects 1 (catalog) and 2 (page tree) are reserved

  static constexpr int kCatalog = 1;
  static constexpr int kPages = 2;

  int reserve();
  // `body` is everything between "N 0 obj" and "endobj".
  int add(std::string body);
  void set(int number, std::string body);
  // A stream: `dict_entries` go between "<<" and ">>" (a /Length entry is added).
  int add_stream(const std::string& dict_entries, const std::string& bytes);
  void set_stream(int number, const std::string& dict_entries, const std::string& bytes);

  // A page under the page tree: the page dictionary's extra entries (MediaBox, Resources, ...) and
  // its content stream. Returns the page's object number.
  int add_page(const std::string& entries, const std::string& content);

  // The whole file; the page tree lists the added pages unless set() replaced it, with
  // `pages_entries` added to its dictionary.
  std::string bytes(const std::string& pages_entries = "") const;

 private:
  std::vector<std::string> bodies_;  // index = number - 1
  std::vector<int> pages_;
  bool pages_set_ = false;
};

// "n 0 R".
std::string ref(int number);

// zlib (Flate) compression of `bytes`.
std::string deflate_bytes(const std::string& bytes, int level = 6);

}  // namespace papyrel::testing
