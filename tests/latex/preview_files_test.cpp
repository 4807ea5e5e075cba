// The preview PDF cache and the LaTeX file commands, and the pictures copied for a compile: names,
// refusals in their order, what is written, the bound on the cache, and the underscore aliases.
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "latex/compile/document_images.h"
#include "latex/compile/preview_cache.h"
#include "latex/latex_actions.h"
#include "support/temp_dir.h"
#include "utils/file_stem.h"
#include "utils/app_data_dir.h"

namespace papyrel::latex {
namespace {

namespace fs = std::filesystem;

// The app data folder is a process-wide setting, so each test points it into its own temporary
// folder and drops it again afterwards. TearDown runs before the members are destroyed, so the
// setting is gone before `tmp_` is.
class PreviewFiles : public ::testing::Test {
 protected:
  void SetUp() override { utils::set_app_data_dir(app()); }
  void TearDown() override { utils::reset_app_data_dir_for_tests(); }
  fs::path app() const { return tmp_ / "app"; }
  // The fixture only names this folder. Tests that place files in it by hand create it first.
  fs::path cache() const { return app() / "preview-pdf-cache"; }
  testing::TempDir tmp_;
};

TEST_F(PreviewFiles, WriteLatexToPath) {
  // The mixed case is deliberate input: the extension check for LaTeX exports ignores case.
  const fs::path out = tmp_ / "paper.Tex";
  ASSERT_TRUE(write_latex_to_path_command(out.string(), "  \\section{A}\n\n"));
  // Blanks and newlines at both ends are written unchanged; trimming matters just for deciding
  // whether there is any content, as the "b.tex" refusal below shows.
  EXPECT_EQ(testing::read_text(out), "  \\section{A}\n\n");
  EXPECT_EQ(write_latex_to_path_command((tmp_ / "a.txt").string(), "x").error(), "LaTeX export path must end with .tex");
  // For std::filesystem a name that is nothing but ".tex" is a stem without an extension, so it is
  // refused like "a.txt".
  EXPECT_EQ(write_latex_to_path_command((tmp_ / ".tex").string(), "x").error(), "LaTeX export path must end with .tex");
  EXPECT_EQ(write_latex_to_path_command((tmp_ / "b.tex").string(), " \n\t ").error(), "No content to export");
  // The content is judged before the file is opened, so a refusal leaves no empty file behind.
  EXPECT_FALSE(fs::exists(tmp_ / "b.tex"));
  // The policy answers first, whatever the extension.
  EXPECT_EQ(write_latex_to_path_command("relative/a.txt", "x").error(), "Export path must be absolute");
}

TEST_F(PreviewFiles, WritePdfToPath) {
  // Unlike the LaTeX export, this command accepts any extension here, even ".bin". The eight
  // base64 characters, two of them padding, give four bytes.
  ASSERT_TRUE(write_pdf_to_path_command((tmp_ / "out.bin").string(), "JVBERg=="));
  EXPECT_EQ(testing::read_text(tmp_ / "out.bin"), "%PDF");
  // Empty input is valid base64 for zero bytes, so it succeeds and creates an empty file.
  ASSERT_TRUE(write_pdf_to_path_command((tmp_ / "empty.pdf").string(), ""));
  EXPECT_EQ(fs::file_size(tmp_ / "empty.pdf"), 0u);
  // The text must be bare base64; a data URL prefix is not stripped but fails to decode.
  const auto bad = write_pdf_to_path_command((tmp_ / "x.pdf").string(), "data:application/pdf;base64,JVBERg==");
  ASSERT_FALSE(bad);
  // Just the start is compared, which leaves the wording of the decoder's own reason free.
  EXPECT_EQ(bad.error().rfind("Invalid PDF base64: ", 0), 0u);
  EXPECT_FALSE(fs::exists(tmp_ / "x.pdf"));
}

TEST_F(PreviewFiles, PersistNamesAndReplaces) {
  auto path = persist_preview_pdf(std::string("doc 1/\xC3\xA9"), "%PDF one");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, cache() / (utils::unique_file_stem("doc 1/\xC3\xA9") + ".pdf"));
  // The readable start replaces the blank and the slash with underscores. That alone could not
  // tell "a.b" from "a_b", which must get different files below.
  EXPECT_EQ(path->filename().string().rfind("doc_1___", 0), 0u);
  // The same id gives the same path, so the second PDF replaces the first instead of adding a
  // file.
  path = persist_preview_pdf(std::string("doc 1/\xC3\xA9"), "%PDF two");
  EXPECT_EQ(testing::read_text(*path), "%PDF two");
  // Documents whose ids differ only in characters a file name cannot hold keep their own previews.
  const auto dotted = persist_preview_pdf(std::string("a.b"), "%PDF dot");
  const auto underscored = persist_preview_pdf(std::string("a_b"), "%PDF underscore");
  const auto plain = persist_preview_pdf(std::string("doc-7"), "%PDF plain");
  EXPECT_NE(dotted.value(), underscored.value());
  EXPECT_EQ(testing::read_text(*dotted), "%PDF dot");
  // An id that already fits a file name is used unchanged, with nothing added to it.
  EXPECT_EQ(plain.value(), cache() / "doc-7.pdf");
  const std::string anon = "anon-" + std::to_string(::getpid()) + ".pdf";
  // No id and an empty id share one file named after the process, so the second call overwrites
  // the first.
  EXPECT_EQ(persist_preview_pdf(std::nullopt, "a").value(), cache() / anon);
  EXPECT_EQ(persist_preview_pdf(std::string(), "b").value(), cache() / anon);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache())) ++files;
  // Seven successful calls leave five files: one for the id stored twice, "a.b", "a_b", "doc-7"
  // and the shared anonymous one.
  EXPECT_EQ(files, 5u);
  // TearDown resets the folder once more after this, so the reset has to tolerate being called
  // twice.
  utils::reset_app_data_dir_for_tests();
  EXPECT_EQ(persist_preview_pdf(std::nullopt, "a").error(), "No app data dir");
}

TEST_F(PreviewFiles, CacheKeepsTheFiftyNewestFiles) {
  fs::create_directories(cache());
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 55; ++i) {
    const fs::path file = cache() / ("old-" + std::to_string(i) + ".pdf");
    testing::write_text(file, "x");
    // The times are set by hand because files written in one quick loop could have equal times,
    // leaving the order of removal open. "old-0" is 100 hours old and "old-54" 46 hours, so a
    // higher number means a newer file.
    fs::last_write_time(file, now - std::chrono::hours(100 - i));
  }
  ASSERT_TRUE(persist_preview_pdf(std::string("new"), "%PDF"));
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(cache())) {
    (void)e;
    ++count;
  }
  // The new file makes 55 + 1 = 56, so six have to go: "old-0" to "old-5". The 49 files from
  // "old-6" to "old-54" and "new.pdf" remain.
  EXPECT_EQ(count, 50u);
  EXPECT_TRUE(fs::exists(cache() / "new.pdf"));
  EXPECT_TRUE(fs::exists(cache() / "old-54.pdf"));
  EXPECT_FALSE(fs::exists(cache() / "old-5.pdf"));  // the six oldest went
  EXPECT_TRUE(fs::exists(cache() / "old-6.pdf"));
}

TEST_F(PreviewFiles, ReadAndCopyOnlyInsideTheCache) {
  fs::create_directories(cache());
  testing::write_text(cache() / "three.pdf", "abc");
  testing::write_text(cache() / "x.PDF", "abc");
  testing::write_text(app() / "config.pdf", "secret");
  EXPECT_EQ(read_preview_pdf_bytes_command((cache() / "three.pdf").string()).value(),
            (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // The file exists, so the refusal is about its name: this check is case-sensitive, while the
  // LaTeX export accepts ".Tex".
  EXPECT_EQ(read_preview_pdf_bytes_command((cache() / "x.PDF").string()).error(), "Preview PDF path must end with .pdf");
  EXPECT_EQ(read_preview_pdf_bytes_command((cache() / "none.pdf").string()).error(),
            "Invalid preview PDF path: No such file or directory");
  // As text this path begins with the cache folder, and its target exists. It is refused because
  // ".." is resolved before the comparison.
  EXPECT_EQ(read_preview_pdf_bytes_command((cache() / ".." / "config.pdf").string()).error(),
            "Preview PDF path outside cache dir");
  // This sibling's name begins with the cache folder's name, so a comparison of plain string
  // prefixes would let it through. The check has to respect folder boundaries.
  fs::create_directories(app() / "preview-pdf-cache-old");
  testing::write_text(app() / "preview-pdf-cache-old" / "a.pdf", "x");
  EXPECT_EQ(read_preview_pdf_bytes_command((app() / "preview-pdf-cache-old" / "a.pdf").string()).error(),
            "Preview PDF path outside cache dir");

  ASSERT_TRUE(copy_preview_pdf_to_path_command((cache() / "three.pdf").string(), (tmp_ / "copy.pdf").string()));
  EXPECT_EQ(testing::read_text(tmp_ / "copy.pdf"), "abc");
  // The source is judged before the destination.
  EXPECT_EQ(copy_preview_pdf_to_path_command((app() / "config.pdf").string(), "relative.pdf").error(),
            "Preview PDF path outside cache dir");
  EXPECT_EQ(copy_preview_pdf_to_path_command((cache() / "three.pdf").string(), "relative.pdf").error(),
            "Export path must be absolute");
}

TEST_F(PreviewFiles, DocumentImagesWithUnderscoreAliases) {
  const fs::path images = app() / "assets" / "images" / "doc1";
  testing::write_text(images / "fig_a.png", "A");
  testing::write_text(images / "plain.png", "P");
  // "b_c.png" would get the alias "b-c.png", a name that a real picture already has. The real
  // picture must win over the alias.
  testing::write_text(images / "b-c.png", "own");
  testing::write_text(images / "b_c.png", "underscored");
  testing::write_text(images / "sub" / "inner.png", "I");
  const fs::path work = tmp_ / "work";
  fs::create_directories(work);
  ASSERT_TRUE(copy_document_images("doc1", work));
  EXPECT_EQ(testing::read_text(work / "assets" / "fig_a.png"), "A");
  EXPECT_EQ(testing::read_text(work / "assets" / "fig-a.png"), "A");
  EXPECT_EQ(testing::read_text(work / "assets" / "plain.png"), "P");
  EXPECT_EQ(testing::read_text(work / "assets" / "b-c.png"), "own");  // whichever was listed first
  // Pictures in subfolders are not copied, and the subfolder is not created either.
  EXPECT_FALSE(fs::exists(work / "assets" / "sub"));
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(work / "assets")) {
    (void)e;
    ++count;
  }
  // Four pictures and one alias: "fig_a", "fig-a", "plain", "b-c" and "b_c".
  EXPECT_EQ(count, 5u);

  const fs::path other = tmp_ / "work2";
  fs::create_directories(other);
  // A document without a picture folder is no error, and no empty "assets" folder is made for it.
  ASSERT_TRUE(copy_document_images("no-images", other));
  EXPECT_FALSE(fs::exists(other / "assets"));
  // The id names a folder below "assets/images". An empty id would mean that folder itself, and a
  // slash would reach into another level.
  EXPECT_EQ(copy_document_images("", other).error(), "Invalid document id");
  EXPECT_EQ(copy_document_images("a/b", other).error(), "Invalid document id");
}

}  // namespace
}  // namespace papyrel::latex
