// Hostile files through the real binary: devices, FIFOs, folders and sockets named where a file is
// expected, page bombs whose pages each fit but whose document does not, a sparse file larger than
// a command reads, and a request line of millions of empty objects.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "import_fixtures.h"
#include "import_test_support.h"
#include "support/pdf_fixtures.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A field of /proc/<pid>/status in KiB ("VmHWM:" the peak resident size, "VmRSS:" the current one).
std::size_t status_kb(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(field.size()));
  return 0;
}

// A listening Unix socket at `path`, closed with the object.
struct SocketFile {
  explicit SocketFile(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  }
  ~SocketFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool ok = false;
};

class HostileFiles : public ServedImportTest {};

// Each PDF, DOCX, file-read and file-write command, given /dev/zero, /dev/urandom, a FIFO, a folder
// or a socket, answers a clear error at once; a request sent after each is answered, nothing is
// opened (a FIFO never gets a reader or writer, the devices stay devices) and the host exits 0.
TEST_F(HostileFiles, DevicesFifosFoldersAndSocketsAnswerAClearError) {
  const fs::path odd = tmp_ / "odd";
  const fs::path cache = app_ / "preview-pdf-cache";
  fs::create_directories(odd);
  fs::create_directories(cache);
  write_file(cache / "ok.pdf", make_text_pdf({"cached preview"}));
  // Every odd kind under every name a command may want, in a plain folder and in the app data
  // (read_file_as_base64 reads only there) and in the preview cache.
  const std::vector<std::string> names = {"x.pdf", "x.docx", "x.tex", "x.png", "x.bin"};
  std::vector<std::unique_ptr<SocketFile>> sockets;
  for (const fs::path& dir : {odd, app_ / "odd", cache}) {
    fs::create_directories(dir);
    for (const auto& name : names) {
      ASSERT_EQ(::mkfifo((dir / ("fifo-" + name)).c_str(), 0644), 0);
      fs::create_directories(dir / ("dir-" + name));
      sockets.push_back(std::make_unique<SocketFile>(dir / ("sock-" + name)));
      ASSERT_TRUE(sockets.back()->ok);
    }
  }
  using Args = std::function<json(const std::string& path)>;
  struct Command {
    const char* name;
    const char* ext;
    fs::path dir;
    Args args;
    // What the answer says for a FIFO, folder or socket (the devices may meet an earlier refusal).
    const char* says;
  };
  const json blocks = json::array({{{"type", "paragraph"}, {"runs", json::array({{{"text", "x"}}})}}});
  const std::vector<Command> commands = {
      {"parse_pdf", "pdf", odd, [](auto p) { return json{{"filePath", p}}; }, "Not a regular file: "},
      {"debug_search_pdf_text", "pdf", odd, [](auto p) { return json{{"filePath", p}, {"searchTerm", "a"}}; },
       "Not a regular file: "},
      {"read_pdf_citation_metadata", "pdf", odd, [](auto p) { return json{{"filePath", p}}; }, "Not a regular file: "},
      {"read_pdf_text_for_document_import", "pdf", odd, [](auto p) { return json{{"path", p}, {"documentId", "d"}}; },
       "Not a regular file: "},
      {"read_docx_from_path", "docx", odd, [](auto p) { return json{{"path", p}, {"documentId", "d"}}; },
       "Not a regular file: "},
      {"read_file_as_base64", "bin", app_ / "odd", [](auto p) { return json{{"path", p}}; },
       "Failed to read file: Not a regular file: "},
      {"read_user_picked_image_as_base64", "png", odd, [](auto p) { return json{{"path", p}}; }, "Path is not a file: "},
      {"save_document_asset", "png", odd, [](auto p) { return json{{"documentId", "d"}, {"sourcePath", p}}; },
       "Source path is not a file"},
      {"read_preview_pdf_bytes", "pdf", cache, [](auto p) { return json{{"path", p}}; },
       "Failed to read preview PDF: Not a regular file: "},
      {"write_latex_to_path", "tex", odd, [](auto p) { return json{{"path", p}, {"source", "x"}}; },
       "Failed to write LaTeX file: Not a regular file: "},
      {"write_pdf_to_path", "pdf", odd, [](auto p) { return json{{"path", p}, {"pdfBase64", "JVBERg=="}}; },
       "Failed to write PDF: Not a regular file: "},
      {"write_docx_to_path", "docx", odd, [&](auto p) { return json{{"path", p}, {"blocks", blocks}}; },
       "Not a regular file: "},
      {"copy_preview_pdf_to_path", "pdf", odd,
       [&](auto p) { return json{{"srcPath", (cache / "ok.pdf").string()}, {"destPath", p}}; },
       "Failed to copy PDF: Not a regular file: "},
  };

  ServeSession s(app_);
  auto slowest = 0ms;
  for (const auto& c : commands) {
    std::vector<std::string> paths = {"/dev/zero", "/dev/urandom"};
    for (const char* kind : {"fifo-", "dir-", "sock-"})
      paths.push_back((c.dir / (std::string(kind) + "x." + c.ext)).string());
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(c.name) + " " + path);
      const auto start = std::chrono::steady_clock::now();
      const int id = s.send(c.name, c.args(path));
      const int greeting = s.send("greet", {{"name", "after"}});
      // A host that read such a file to its end, or blocked on it, would not answer within the
      // wait, which lies far beyond what any load makes the refusal take.
      auto answer = s.wait_answer(id, 60s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      slowest = std::max(slowest, took);
      EXPECT_FALSE(answer.ok) << answer.value.dump().substr(0, 200);
      EXPECT_FALSE(answer.error.empty());
      if (path.rfind("/dev/", 0) != 0) {
        EXPECT_NE(answer.error.find(c.says), std::string::npos) << answer.error;
      }
      EXPECT_TRUE(s.wait_answer(greeting, 60s).ok);
    }
  }
  std::cerr << "slowest answer: " << slowest.count() << " ms\n";
  EXPECT_EQ(s.close_and_wait(30s), 0);

  struct stat st {};
  ASSERT_EQ(::stat("/dev/zero", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/zero was replaced";
  ASSERT_EQ(::stat("/dev/urandom", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/urandom was replaced";
  for (const fs::path& dir : {odd, app_ / "odd", cache})
    for (const auto& name : names) {
      EXPECT_TRUE(fs::is_fifo(dir / ("fifo-" + name))) << dir / ("fifo-" + name);
      EXPECT_TRUE(fs::is_directory(dir / ("dir-" + name)));
      EXPECT_TRUE(fs::is_socket(dir / ("sock-" + name)));
    }
}

// Page bombs of 2,000 and 8,000 pages drawing one shared stream (about 10,000 characters a page,
// far under the page cap) end with the document's memory error in parse_pdf, the document import
// and the folder import, within a budget of 64 MiB plus 300 MB, where ten of the same pages read;
// a real paper after them imports normally. (The budget is small so that a document of a few
// thousand such pages passes it: the pages each fit, the document does not.)
TEST_F(HostileFiles, PageBombsEndWithTheMemoryErrorWithinTheBudget) {
  const fs::path paper_source = testdata_dir() / "rvignettes-jss" / "pdf" / "TSP__TSP.pdf";
  if (!fs::exists(paper_source)) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
  constexpr std::size_t kBudgetMiB = 64;
  constexpr std::size_t kCharsPerPage = 10000;
  const std::map<std::string, int> bombs = {{"a_pages2000.pdf", 2000}, {"b_pages8000.pdf", 8000}};
  for (const auto& [name, pages] : bombs) {
    const std::string bytes = page_bomb_pdf(pages, kCharsPerPage);
    EXPECT_LT(bytes.size(), 2048u * 1024) << name;
    write_file(folder_ / name, bytes);
  }
  fs::copy_file(paper_source, folder_ / "z_paper.pdf");
  age_file(folder_ / "z_paper.pdf");

  // A few of the same pages fit: the bombs fail by their number.
  const fs::path few = tmp_ / "few_pages.pdf";
  write_file(few, page_bomb_pdf(10, kCharsPerPage));

  ServeOptions options{app_};
  options.env = {{"PAPYREL_PDF_MEMORY_BUDGET_MB", std::to_string(kBudgetMiB)}};
  ServeSession s(options);
  auto fits = s.call("parse_pdf", {{"filePath", few.string()}}, 600s);
  ASSERT_TRUE(fits.ok) << fits.error;
  EXPECT_EQ(fits.value[0].size(), 10u);
  for (const auto& [name, pages] : bombs) {
    const std::string path = (folder_ / name).string();
    auto parsed = s.call("parse_pdf", {{"filePath", path}}, 600s);
    EXPECT_EQ(parsed.error, "Failed to extract text from PDF: PDF needs more memory than allowed") << name;
    auto document = s.call("read_pdf_text_for_document_import", {{"path", path}, {"documentId", "d"}}, 600s);
    EXPECT_FALSE(document.ok) << name;
    EXPECT_NE(document.error.find("PDF needs more memory than allowed"), std::string::npos) << document.error;
  }
  auto imported = s.call("import_pdf_directory_complete",
                         {{"directoryPath", folder_.string()}, {"documentIdPrefix", "doc"}, {"libraryName", "lab"}},
                         900s);
  ASSERT_TRUE(imported.ok) << imported.error;
  ASSERT_EQ(imported.value.size(), 1u) << imported.value.dump().substr(0, 500);
  EXPECT_EQ(imported.value[0]["file_path"], (folder_ / "z_paper.pdf").string());
  EXPECT_GT(imported.value[0]["total_pages"].get<int>(), 10);

  const std::size_t peak_kb = status_kb(s.pid(), "VmHWM:");
  EXPECT_GT(peak_kb, 0u);
  EXPECT_LT(peak_kb, (kBudgetMiB + 300) * 1024) << "peak resident size in KiB";
  std::cerr << "peak resident size of the host: " << peak_kb / 1024 << " MiB (budget " << kBudgetMiB << " MiB)\n";

  std::map<std::string, std::string> failed;
  const json failed_log = read_json(app_ / "libraries" / "lab" / "failed_import_pdfs.json");
  for (const auto& e : failed_log["entries"])
    failed[e["path"].get<std::string>()] = e["last_error"].get<std::string>();
  for (const auto& [name, pages] : bombs) EXPECT_EQ(failed[name], "PDF needs more memory than allowed") << name;
  EXPECT_EQ(s.close_and_wait(), 0);
}

// A sparse 2 GiB file in the app data: read_file_as_base64 answers a size error (never an empty
// success), and a small file still reads.
TEST_F(HostileFiles, FileAboveTheReadLimitAnswersASizeError) {
  fs::create_directories(app_ / "big");
  const fs::path big = app_ / "big" / "sparse.bin";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp((std::streamoff{2} << 30) - 1);
    out.put('x');
  }
  ASSERT_EQ(fs::file_size(big), std::uintmax_t{2} << 30);
  write_file(app_ / "big" / "small.bin", "abc");
  ServeSession s(app_);
  auto refused = s.call("read_file_as_base64", {{"path", big.string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Failed to read file: File is too large: 2147483648 bytes (limit 268435456)");
  auto small = s.call("read_file_as_base64", {{"path", (app_ / "big" / "small.bin").string()}});
  ASSERT_TRUE(small.ok) << small.error;
  EXPECT_EQ(small.value, "YWJj");
  EXPECT_LT(status_kb(s.pid(), "VmHWM:"), 1024u * 1024) << "the refused file was read";
  EXPECT_EQ(s.close_and_wait(), 0);
}

// A 64 MiB request line of empty objects is refused by the decoder with its peak under eight
// times the line, the memory is given back after the answer, and the next request is answered.
TEST_F(HostileFiles, LineOfEmptyObjectsStaysWithinAFewTimesItsSize) {
  std::string line = R"({"id":1,"cmd":"greet","args":{"name":"x","pad":[{})";
  const std::size_t target = 64 * kMiB - 64;
  line.reserve(target + 16);
  while (line.size() + 3 < target) line += ",{}";
  line += "]}}";
  ServeSession s(app_);
  ASSERT_TRUE(s.call("greet", {{"name", "before"}}).ok);
  const std::size_t before_kb = status_kb(s.pid(), "VmRSS:");
  s.send_raw(line);
  std::string().swap(line);
  auto after = s.call("greet", {{"name", "after"}}, 300s);
  ASSERT_TRUE(after.ok) << after.error;
  std::string reason;
  for (const auto& l : s.lines())
    if (l.contains("id") && l["id"].is_null()) reason = l["err"].get<std::string>();
  EXPECT_EQ(reason.rfind("invalid request: the value needs more than ", 0), 0u) << reason;
  const std::size_t peak_kb = status_kb(s.pid(), "VmHWM:");
  const std::size_t rss_kb = status_kb(s.pid(), "VmRSS:");
  std::cerr << "resident before " << before_kb / 1024 << " MiB, peak " << peak_kb / 1024 << " MiB, after "
            << rss_kb / 1024 << " MiB\n";
  EXPECT_LT(peak_kb, 8 * 64 * 1024);
  EXPECT_LT(rss_kb, before_kb + 64 * 1024) << "the line's memory was kept after the answer";
  EXPECT_EQ(s.close_and_wait(), 0);
}

}  // namespace
}  // namespace papyrel::import
