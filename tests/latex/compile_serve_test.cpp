// The LaTeX commands through the real `papyrel serve`. With TeX Live: a document with Chinese text,
// an image asset and a citation becomes a PDF whose text holds the words; an undefined command
// answers its source line; a second compile cancels the first; cancel_latex_compile ends a running
// compile and leaves no TeX process; a 3 MB PDF comes back as a cached path and a
// small one inline. With a scripted engine: the wire shapes of the commands.
#include <unistd.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "latex/engine_processes.h"
#include "latex/fake_engine.h"
#include "latex/real_engine_fixture.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "support/standard_tools.h"
#include "utils/encoding.h"
#include "utils/image.h"
#include "utils/process.h"

namespace papyrel::latex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::ServeOptions;
using testing::ServeSession;

// With noise off, the colour bytes follow a pattern that repeats after 200 bytes and compresses
// well. With noise on, they come from a generator with a fixed seed, so the picture is the same on
// each run but hardly compresses. The large-PDF test rests on that: 1000 x 1000 pixels hold
// 3,000,000 random colour bytes, which no lossless packing can shrink much. A failed encode throws
// and so fails the calling test.
std::string png_bytes(std::uint32_t width, std::uint32_t height, bool noise) {
  // The cast comes first so that the product is computed as size_t and not in 32 bits.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 255);
  std::mt19937 rng(7);
  // Each fourth byte is alpha and keeps the 255 of the fill, so the picture is opaque.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    if (i % 4 != 3) pixels[i] = noise ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i % 200);
  auto png = utils::encode_png(pixels, width, height);
  if (!png) throw std::runtime_error(png.error());
  return *png;
}

// A document whose compile never ends by itself (the engine loops without output): a compile of it
// that answers Cancelled was ended by the cancel, as the time limit would answer Err.
constexpr const char* kEndlessDocument =
    "\\documentclass{article}\n\\begin{document}\nBusy\n\\def\\x{\\x}\\x\n\\end{document}\n";
// Ends by itself after one short page: the counterpart to the endless document where a test needs
// a compile that succeeds.
constexpr const char* kSmallDocument = "\\documentclass{article}\n\\begin{document}\nSmall preview.\n\\end{document}\n";

class RealEngineServe : public RealEngineFixture {
 protected:
  RealEngineServe() : RealEngineFixture({"latexmk"}) {}
};

TEST_F(RealEngineServe, ChineseTextImageAndCitation) {
  // The picture lies under the document's id in the app data folder, while the source names it as
  // assets/fig_small.png. The documentId sent with the call ties the two together, so it must
  // match the folder name doc-1.
  testing::write_text(app_data() / "assets" / "images" / "doc-1" / "fig_small.png", png_bytes(40, 30, false));
  // The escaped bytes are the UTF-8 form of four Chinese characters, three bytes each. \cite
  // stands before its \bibitem, so LaTeX can print [1] only on a run that reads the .aux file of
  // an earlier one; finding "[1]" in the PDF text thus also proves the rerun.
  const std::string source =
      "\\documentclass{article}\n\\usepackage{graphicx}\n\\begin{document}\n"
      "Papyrel preview check \xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95 as shown by \\cite{smith_2020}.\n\n"
      "\\includegraphics[width=2cm]{assets/fig_small.png}\n\n"
      "\\begin{thebibliography}{9}\n\\bibitem{smith_2020} Alice Smith. Writing previews. 2020.\n"
      "\\end{thebibliography}\n\\end{document}\n";
  ServeSession serve(options());
  Answer a = serve.call("compile_latex", {{"source", source}, {"documentId", "doc-1"}}, 300s);
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value["status"], "Ok") << a.value.dump();
  ASSERT_TRUE(a.value.contains("pdf_base64"));
  EXPECT_FALSE(a.value.contains("pdf_path"));
  const std::string text = pdf_text(save_answer_pdf(a, "out"));
  for (const char* word : {"Papyrel preview check", "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95", "[1]",
                           "Alice Smith. Writing previews."})
    EXPECT_NE(text.find(word), std::string::npos) << word << " missing from:\n" << text;
  // Checked at once, without waiting: by the time the answer arrives, the engine must have ended
  // and the work folder must be gone.
  EXPECT_TRUE(processes_working_below(work_tmp()).empty());
  EXPECT_TRUE(fs::is_empty(work_tmp()));
}

TEST_F(RealEngineServe, UndefinedCommandAnswersItsSourceLine) {
  const std::string source =
      "\\documentclass{article}\n\\begin{document}\nHello\n\nThis line has \\undefinedthing here.\nMore\n"
      "\\end{document}\n";
  ServeSession serve(options());
  Answer a = serve.call("compile_latex", {{"source", source}}, 300s);
  // A document that does not compile is still an answered call: ok stays true and the failure is
  // in the value's status and message.
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value["status"], "Err");
  const std::string message = a.value["message"];
  EXPECT_EQ(message.rfind("LaTeX compilation failed:\n", 0), 0u) << message;
  EXPECT_NE(message.find("! Undefined control sequence."), std::string::npos) << message;
  // TeX breaks its context line right after the command it stopped at, so the text to look for
  // ends there; the rest of the source line is checked in the excerpt below.
  EXPECT_NE(message.find("TeX log (line 5): This line has \\undefinedthing"), std::string::npos) << message;
  EXPECT_NE(message.find("Compiled source near line 5:\n"), std::string::npos) << message;
  EXPECT_NE(message.find(">>    5 | This line has \\undefinedthing here.\n"), std::string::npos) << message;
  // A failed compile leaves its source and log behind for support, unlike the cancelled ones in
  // the next test.
  EXPECT_TRUE(fs::exists(app_data() / "logs" / "last-preview-compile.tex"));
  EXPECT_NE(testing::read_text(app_data() / "logs" / "last-preview-tectonic.log").find("Undefined control"),
            std::string::npos);
}

TEST_F(RealEngineServe, NewestRequestWinsAndCancelEndsTheEngine) {
  ServeSession serve(options());
  const int first = serve.send("compile_latex", {{"source", kEndlessDocument}});
  // The second request may go out only once the engine of the first is running; otherwise the test
  // could pass without a live engine ever being stopped.
  ASSERT_TRUE(wait_for_engine(work_tmp()));
  const int second = serve.send("compile_latex", {{"source", kSmallDocument}, {"background", false}});
  Answer a = serve.wait_answer(first, 300s);
  ASSERT_TRUE(a.ok) << a.error;
  // The superseded request still gets its own answer, and that answer holds the status alone, with
  // no message or PDF.
  EXPECT_EQ(a.value, (json{{"status", "Cancelled"}}));
  Answer b = serve.wait_answer(second, 300s);
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.value["status"], "Ok") << b.value.dump();

  // Sent without waiting, because the cancel has to go through the same session while this compile
  // is still open.
  const int third = serve.send("compile_latex", {{"source", kEndlessDocument}});
  ASSERT_TRUE(wait_for_engine(work_tmp()));
  Answer cancel = serve.call("cancel_latex_compile");
  Answer c = serve.wait_answer(third, 300s);
  ASSERT_TRUE(cancel.ok) << cancel.error;
  // The cancel itself answers null; that a compile was ended shows in the answer to the third
  // request.
  EXPECT_TRUE(cancel.value.is_null());
  EXPECT_EQ(c.value, (json{{"status", "Cancelled"}}));
  EXPECT_TRUE(no_process_working_below_soon(work_tmp()));
  EXPECT_TRUE(fs::is_empty(work_tmp()));
  // Neither of the two cancelled compiles, nor the good one between them, may leave a support copy
  // of its source.
  EXPECT_FALSE(fs::exists(app_data() / "logs" / "last-preview-compile.tex"));
}

TEST_F(RealEngineServe, LargePdfAsCachedPathSmallOneInline) {
  // Noise keeps the picture, and with it the PDF, near 3 MB, large enough to be answered as a path
  // instead of inline.
  testing::write_text(app_data() / "assets" / "images" / "big-doc" / "noise.png", png_bytes(1000, 1000, true));
  const std::string source =
      "\\documentclass{article}\n\\usepackage{graphicx}\n\\begin{document}\n"
      "\\includegraphics[width=10cm]{assets/noise.png}\n\\end{document}\n";
  ServeSession serve(options());
  Answer big = serve.call("compile_latex", {{"source", source}, {"documentId", "big-doc"}}, 300s);
  ASSERT_TRUE(big.ok) << big.error;
  ASSERT_EQ(big.value["status"], "Ok") << big.value.dump();
  EXPECT_FALSE(big.value.contains("pdf_base64"));
  const fs::path path = big.value["pdf_path"].get<std::string>();
  // The cached file is named after the document id, here big-doc.
  EXPECT_EQ(path, app_data() / "preview-pdf-cache" / "big-doc.pdf");
  EXPECT_GT(fs::file_size(path), 2'900'000u);
  Answer bytes = serve.call("read_preview_pdf_bytes", {{"path", path.string()}});
  ASSERT_TRUE(bytes.ok) << bytes.error;
  // The bytes come back as a JSON array with one number per byte, so its length equals the file
  // size. The first is the "%" that opens a PDF header.
  EXPECT_EQ(bytes.value.size(), fs::file_size(path));
  EXPECT_EQ(bytes.value[0], '%');

  // The same id again, now with a small result: the answer goes back to inline although a cached
  // PDF for this id was written just before, so the size of the PDF decides and not the id.
  Answer small = serve.call("compile_latex", {{"source", kSmallDocument}, {"documentId", "big-doc"}}, 300s);
  ASSERT_TRUE(small.ok) << small.error;
  EXPECT_TRUE(small.value.contains("pdf_base64"));
  EXPECT_FALSE(small.value.contains("pdf_path"));
}

// The wire through the host with a scripted engine among the resources. The host confines the
// engine to the work folder and its own tree, so the script reads its plan from the resources and
// can keep no records.
TEST(LatexServe, CommandShapesWithAScriptedEngine) {
  testing::TempDir tmp;
  FakeEngine engine(tmp / "res" / "bin" / "tectonic", tmp / "res" / "plan");
  engine.set(1, "pdf", "%PDF-1.4 tiny");
  ServeOptions options{tmp / "app"};
  options.resources = tmp / "res";
  ServeSession serve(options);
  // Null for an optional argument is accepted like leaving it out, whereas the empty id further
  // down is taken as an id and rejected.
  Answer a = serve.call("compile_latex", {{"source", kSmallDocument}, {"documentId", nullptr}, {"background", nullptr}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, (nlohmann::ordered_json{{"status", "Ok"}, {"pdf_base64", utils::base64_encode("%PDF-1.4 tiny")}}));
  if (utils::file_confinement_available()) {
    EXPECT_EQ(engine.runs(), 0);  // its count could not be written
  }

  // An invalid id is reported like a failed compile, as an Err value in a call that is ok.
  Answer empty_id = serve.call("compile_latex", {{"source", kSmallDocument}, {"documentId", ""}});
  ASSERT_TRUE(empty_id.ok) << empty_id.error;
  EXPECT_EQ(empty_id.value, (nlohmann::ordered_json{{"status", "Err"},
                                                    {"message", "Failed to copy document images: Invalid document id"}}));

  // An argument of the wrong type fails the call itself, so ok is false and the error names the
  // argument.
  Answer typed = serve.call("compile_latex", {{"source", 5}});
  EXPECT_FALSE(typed.ok);
  EXPECT_NE(typed.error.find("`source`"), std::string::npos) << typed.error;

  // \mum must become \mu m, but \multicolumn also begins with \mu and has to come through
  // unchanged.
  Answer repaired = serve.call("repair_imported_latex", {{"source", "\\mum and \\multicolumn{2}{c}{x}"}});
  ASSERT_TRUE(repaired.ok) << repaired.error;
  EXPECT_EQ(repaired.value, "\\mu m and \\multicolumn{2}{c}{x}");

  // The file is put into the cache folder by hand, so reading it needs no earlier compile; "abc"
  // comes back as its byte values 97, 98, 99.
  testing::write_text(tmp / "app" / "preview-pdf-cache" / "t.pdf", "abc");
  Answer bytes = serve.call("read_preview_pdf_bytes", {{"path", (tmp / "app" / "preview-pdf-cache" / "t.pdf").string()}});
  ASSERT_TRUE(bytes.ok) << bytes.error;
  EXPECT_EQ(bytes.value, (json{97, 98, 99}));
  Answer written = serve.call("write_latex_to_path", {{"path", (tmp / "out.tex").string()}, {"source", "x"}});
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_TRUE(written.value.is_null());
  EXPECT_EQ(serve.close_and_wait(), 0);
}

}  // namespace
}  // namespace papyrel::latex
