// Small PDFs written byte by byte (text pages in a standard font, an optional Info title), and
// file helpers for import tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace papyrel::import {

// A PDF whose pages show the given texts, one text line per "\n"-separated line.
inline std::string make_text_pdf(const std::vector<std::string>& pages, const std::optional<std::string>& title = {}) {
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  std::vector<std::string> objects;  // object i+1
  const std::size_t n = pages.size();
  // 1 catalog, 2 pages, 3 font, then per page: page object, content stream.
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < n; ++i) {
    std::string stream = "BT /F1 11 Tf 14 TL 56 760 Td\n";
    std::istringstream lines(pages[i]);
    std::string line;
    while (std::getline(lines, line)) stream += "(" + escape(line) + ") Tj T*\n";
    stream += "ET\n";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " +
                      std::to_string(5 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
  }
  std::optional<std::size_t> info;
  if (title) {
    objects.push_back("<< /Title (" + escape(*title) + ") >>");
    info = objects.size();
  }
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
  if (info) out += " /Info " + std::to_string(*info) + " 0 R";
  out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Sets a file's modification time `seconds_ago` into the past (admission waits on fresh files).
inline void age_file(const std::filesystem::path& path, int seconds_ago = 60) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  struct utimbuf times {};
  times.actime = st.st_atime;
  times.modtime = ::time(nullptr) - seconds_ago;
  ::utime(path.c_str(), &times);
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes, bool aged = true) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  if (aged) age_file(path);
}

// A file whose whole path is longer than PATH_MAX allows, made (and removed when it goes) through
// its folder, whose own path must fit; the file is aged like write_file's.
class FileAtLongPath {
 public:
  FileAtLongPath(const std::filesystem::path& path, const std::string& bytes) : path_(path) {
    std::filesystem::create_directories(path.parent_path());
    folder_ = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = folder_ < 0 ? -1 : ::openat(folder_, path.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    made_ = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
    made_ = made_ && ::futimens(fd, times) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~FileAtLongPath() {
    if (folder_ < 0) return;
    ::unlinkat(folder_, path_.filename().c_str(), 0);
    ::close(folder_);
  }
  FileAtLongPath(const FileAtLongPath&) = delete;
  FileAtLongPath& operator=(const FileAtLongPath&) = delete;
  bool made() const { return made_; }

 private:
  std::filesystem::path path_;
  int folder_ = -1;
  bool made_ = false;
};

// A paper-like page: a title line, an author line, an abstract and some body text.
inline std::string paper_page(const std::string& title, int paragraphs = 6) {
  std::string text = title + "\nAnn Author and Bob Writer\nAbstract\n";
  text += "We study how " + title +
          " behaves in practice and report measurements on several collections of documents.\n";
  for (int p = 0; p < paragraphs; ++p)
    text += "Paragraph " + std::to_string(p) +
            " of the body discusses the method in plain words, with enough text to form chunks of a few hundred "
            "bytes each for the import tests.\n";
  return text;
}

}  // namespace papyrel::import
