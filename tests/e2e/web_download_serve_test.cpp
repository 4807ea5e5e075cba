// Web PDF downloads and open-access evidence through `papyrel serve`: the real binary has no way
// to reach the local machine, whatever the links say. A scripted server listens on 127.0.0.1 and
// must never see a request.
#include <fstream>
#include <sstream>

#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_pdf_server.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A name from /etc/hosts that resolves to a loopback or private address without asking any name
// server (and is not spelled "localhost", which is refused by name already); empty when none.
std::string hosts_file_name_for_a_local_address() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(fields >> address)) continue;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) != 1) continue;
    const std::uint32_t a = ntohl(v4.s_addr);
    const bool local = (a >> 24) == 127 || (a >> 24) == 10 || (a >> 16) == 0xc0a8 || (a >> 20) == 0xac1;
    if (!local) continue;
    while (fields >> name)
      if (name.find("localhost") == std::string::npos && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos)
        return name;
  }
  return {};
}

TEST(WebDownloadServe, LocalTargetsAreRefusedWhateverTheirSpelling) {
  FakePdfServer server;
  FakeReply pdf;
  pdf.body = minimal_pdf_body();
  server.route("/a.pdf", pdf);
  const std::string port = std::to_string(server.port());
  TempDir app;
  ServeSession s(app.path() / "app");

  const std::string local = "Local or private PDF addresses are not allowed";
  struct Case {
    std::string url;
    std::string error;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/a.pdf", local},
      {"http://0x7f.1:" + port + "/a.pdf", local},
      {"http://2130706433:" + port + "/a.pdf", local},
      {"http://[::ffff:127.0.0.1]:" + port + "/a.pdf", local},
      {"http://[::1]:" + port + "/a.pdf", local},
      {"http://0.0.0.0:" + port + "/a.pdf", local},
      {"http://localhost.:" + port + "/a.pdf", "Local PDF hosts are not allowed"},
      {"http://user:pw@example.org/a.pdf", "PDF URL credentials are not allowed"},
      {"file:///etc/passwd", "PDF URL must use HTTP or HTTPS"},
  };
  // A name that only the hosts file turns into a local address: refused at connect time.
  const std::string name = hosts_file_name_for_a_local_address();
  if (!name.empty())
    cases.push_back({"http://" + name + ":" + port + "/a.pdf",
                     "Download failed: Couldn't connect to server: " + local});

  json items = json::array();
  for (const auto& c : cases) items.push_back({{"url", c.url}, {"suggestedFilename", "x.pdf"}});
  auto downloaded = s.call("download_pdfs_to_library", {{"libraryName", "lab"}, {"items", items}, {"taskId", "e2e"}});
  ASSERT_TRUE(downloaded.ok) << downloaded.error;
  const fs::path dl = app.path() / "app" / "libraries" / "lab" / "web_downloads";
  EXPECT_EQ(downloaded.value["downloadDir"], dl.string());
  ASSERT_EQ(downloaded.value["items"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    const auto& r = downloaded.value["items"][i];
    EXPECT_EQ(r["url"], cases[i].url);
    EXPECT_TRUE(r["path"].is_null());
    EXPECT_EQ(r["error"], "All 1 OA URL failed; last error: " + cases[i].error);
  }
  EXPECT_TRUE(fs::is_empty(dl));

  json evidence_items = json::array();
  for (std::size_t i = 0; i < 3; ++i)
    evidence_items.push_back({{"id", std::to_string(i)}, {"title", "t"}, {"pdfUrl", cases[i].url}});
  auto evidence = s.call("extract_open_access_evidence_rows", {{"items", evidence_items}, {"queries", {"mixture"}}});
  ASSERT_TRUE(evidence.ok) << evidence.error;
  ASSERT_EQ(evidence.value.size(), 3u);
  for (const auto& row : evidence.value) {
    EXPECT_EQ(row["error"], "All 1 OA URL failed; last error: " + local);
    EXPECT_EQ(row["rows"], json::array());
  }
  EXPECT_EQ(server.request_count(), 0u);

  // The folder commands and the cancel registry.
  auto folder = s.call("ensure_library_web_download_dir", {{"libraryName", "lab"}});
  ASSERT_TRUE(folder.ok) << folder.error;
  EXPECT_EQ(fs::canonical(folder.value.get<std::string>()), fs::canonical(dl));
  write_text(app.path() / "app" / "config-copy.pdf", "not a download");
  auto refused = s.call("delete_web_paper_download_files",
                        {{"libraryName", "lab"}, {"paths", {(dl / ".." / ".." / ".." / "config-copy.pdf").string()}}});
  EXPECT_EQ(refused.error, "Refusing to delete a file outside web_downloads: " +
                               fs::canonical(app.path() / "app" / "config-copy.pdf").string());
  EXPECT_TRUE(fs::exists(app.path() / "app" / "config-copy.pdf"));
  EXPECT_EQ(s.call("cancel_web_paper_download_task", {{"taskId", "e2e"}}).value, true);
  auto cancelled = s.call("download_pdfs_to_library",
                          {{"libraryName", "lab"}, {"items", {{{"url", cases[0].url}}}}, {"taskId", "e2e"}});
  EXPECT_EQ(cancelled.value["items"][0]["error"], "Download cancelled");
  auto cleared = s.call("clear_web_paper_download_task", {{"taskId", "e2e"}});
  EXPECT_TRUE(cleared.ok && cleared.value.is_null());

  auto bad = s.call("download_pdfs_to_library", {{"libraryName", "lab"}, {"items", {{{"url", "u"}, {"urls", nullptr}}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("invalid args `items` for command `download_pdfs_to_library`"), std::string::npos) << bad.error;
  EXPECT_EQ(s.close_and_wait(), 0);
}

}  // namespace
}  // namespace papyrel::testing
