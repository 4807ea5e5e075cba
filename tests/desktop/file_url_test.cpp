#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "desktop/viewer.h"
#include "utils/url.h"

namespace papyrel::desktop {
namespace {

namespace fs = std::filesystem;

TEST(FileUrl, PathsBecomeEncodedAbsoluteFileUrls) {
  struct Case {
    std::string path;
    std::optional<std::uint32_t> page;
    std::string url;
  };
  const Case cases[] = {
      {"/home/u/Papers/My Notes/x+y \xC3\xA9.pdf", 12, "file:///home/u/Papers/My%20Notes/x%2By%20%C3%A9.pdf#page=12"},
      {"/srv/100% #1.pdf", 1, "file:///srv/100%25%20%231.pdf#page=1"},
      {"/\xE6\x96\x87\xE7\x8C\xAE/\xE8\xAB\x96\xE6\x96\x87 1.pdf", 3,
       "file:///%E6%96%87%E7%8C%AE/%E8%AB%96%E6%96%87%201.pdf#page=3"},
      {"/a/b?c;d&e=f.pdf", std::nullopt, "file:///a/b%3Fc%3Bd%26e%3Df.pdf"},
      // A backslash is part of a Linux name, not a separator.
      {"/a/b\\c.pdf", std::nullopt, "file:///a/b%5Cc.pdf"},
      {"/a//b.pdf", 0, "file:///a//b.pdf"},
      {"/a/~x_y-z.1.pdf", std::nullopt, "file:///a/~x_y-z.1.pdf"},
      {"/a/\xFF.pdf", 4294967295u, "file:///a/%FF.pdf#page=4294967295"},
      {"/", std::nullopt, "file:///"},
      {"", std::nullopt, "file:///"},
  };
  for (const Case& c : cases) {
    const std::string url = build_pdf_file_url(c.path, c.page);
    EXPECT_EQ(url, c.url) << c.path;
    // What a browser reads back is the same file: the URL parser keeps the encoded path as it is.
    if (c.path.size() > 1) {
      auto parsed = utils::parse_url(url);
      ASSERT_TRUE(parsed) << url << ": " << parsed.error();
      EXPECT_EQ(parsed->scheme, "file");
      EXPECT_EQ(parsed->host, "");
      EXPECT_EQ(parsed->fragment.has_value(), c.page.value_or(0) != 0) << url;
    }
  }
}

TEST(FileUrl, RelativePathsAreTakenFromTheCurrentFolder) {
  const std::string cwd = build_pdf_file_url(fs::current_path().string(), std::nullopt);
  EXPECT_EQ(build_pdf_file_url("papers x/a.pdf", 2), cwd + "/papers%20x/a.pdf#page=2");
  EXPECT_EQ(build_pdf_file_url("./a.pdf", std::nullopt), cwd + "/./a.pdf");
}

TEST(FileUrl, SegmentsKeepOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b", "a%2Fb"},
      {"%", "%25"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& [segment, encoded] : cases) EXPECT_EQ(encode_path_segment(segment), encoded);
}

}  // namespace
}  // namespace papyrel::desktop
