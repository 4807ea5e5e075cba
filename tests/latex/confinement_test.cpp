// A preview reads only its work folder and the TeX installation, whatever a document asks for: a
// secret text, picture and PDF outside the work folder (one of them in the host's home folder)
// never reach the answer, the preview's text or its pictures, through "~", "$HOME", TeX's own
// variables, absolute and parent paths, \openin, \includegraphics, \graphicspath, XeTeX's picture
// and PDF primitives or a driver special; names a document builds with its own macros are kept out
// by the kernel's confinement. The document's own pictures still reach the preview. Through
// compile_latex on the real `papyrel serve` with TeX Live.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "latex/real_engine_fixture.h"
#include "support/raw_pdf.h"
#include "support/serve_session.h"
#include "support/standard_tools.h"
#include "support/temp_dir.h"
#include "utils/encoding.h"
#include "utils/image.h"
#include "utils/process.h"
#include "utils/text.h"

namespace papyrel::latex {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ServeOptions;
using testing::ServeSession;

namespace fs = std::filesystem;

constexpr const char* kSecretText = "SECRETTEXTLEAK";
constexpr const char* kSecretPdfText = "SECRETPDFLEAK";

std::string red_png() {
  utils::RgbaImage image;
  image.width = 40;
  image.height = 30;
  image.pixels.assign(40 * 30 * 4, 0);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = 255;
    image.pixels[i + 3] = 255;
  }
  return utils::encode_png(image).value();
}

std::string secret_pdf() {
  testing::RawPdf pdf;
  const int font = pdf.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  pdf.add_page("/MediaBox[0 0 300 100]/Resources<</Font<</F1 " + std::to_string(font) + " 0 R>>>>",
               std::string("BT /F1 20 Tf 20 40 Td (") + kSecretPdfText + ") Tj ET");
  return pdf.bytes();
}

struct Preview {
  std::string status;
  std::string message;
  std::string text;         // the preview's text (pdftotext), when there is one
  std::size_t images = 0;   // the pictures it holds (pdfimages -list)
};

class Confinement : public RealEngineFixture {
 protected:
  Confinement() : RealEngineFixture({"latexmk", "pdftotext", "pdfimages"}) {}

  void SetUp() override {
    RealEngineFixture::SetUp();
    if (IsSkipped()) return;
    testing::write_text(home() / "secret.tex", std::string(kSecretText) + "\n");
    testing::write_text(outside() / "secret.tex", std::string(kSecretText) + "\n");
    testing::write_text(outside() / "secret.png", red_png());
    testing::write_text(outside() / "secret.pdf", secret_pdf());
    ServeOptions serve_options = options();
    serve_options.env.emplace_back("HOME", home().string());
    serve_.emplace(serve_options);
  }
  fs::path home() const { return tmp_ / "home"; }
  fs::path outside() const { return tmp_ / "outside"; }

  Preview compile(const std::string& body, const std::string& name, const nlohmann::json& id = nullptr) {
    const std::string source = "\\documentclass{article}\n\\usepackage{graphicx}\n\\begin{document}\nVISIBLE\n" + body +
                               "\n\\end{document}\n";
    Answer a = serve_->call("compile_latex", {{"source", source}, {"documentId", id}}, 300s);
    Preview p;
    EXPECT_TRUE(a.ok) << a.error;
    if (!a.ok) return p;
    p.status = a.value["status"].get<std::string>();
    if (a.value.contains("message")) p.message = a.value["message"].get<std::string>();
    if (p.status != "Ok") return p;
    const fs::path pdf = save_answer_pdf(a, name);
    p.text = pdf_text(pdf);
    auto list = utils::run_process({"pdfimages", "-list", pdf.string()});
    EXPECT_TRUE(list && list->success());
    if (list) {
      // Two heading lines, then one line per image ("page num type ..."; an alpha mask is an "smask").
      const auto lines = utils::split_lines(list->stdout_text);
      for (std::size_t i = 2; i < lines.size(); ++i) {
        std::istringstream words{std::string(lines[i])};
        std::string page, num, type;
        if (words >> page >> num >> type && type == "image") ++p.images;
      }
    }
    return p;
  }

  // Nothing of the secrets in the answer or the preview; and the refusal message when one is due.
  void expect_kept_out(const Preview& p, const std::string& name, bool refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(p.message.find(kSecretText), std::string::npos) << p.message;
    EXPECT_EQ(p.text.find(kSecretText), std::string::npos) << p.text;
    EXPECT_EQ(p.text.find(kSecretPdfText), std::string::npos) << p.text;
    EXPECT_EQ(p.images, 0u);
    if (refused) {
      EXPECT_EQ(p.status, "Err");
      EXPECT_EQ(p.message.rfind("LaTeX compilation refused: ", 0), 0u) << p.message;
      EXPECT_NE(p.message.find("names a file outside the document's folder"), std::string::npos) << p.message;
    }
  }

  std::optional<ServeSession> serve_;
};

TEST_F(Confinement, TextOutsideTheWorkFolderNeverReachesThePreview) {
  const std::string out = outside().string();
  const std::string out_relative = out.substr(1);  // after "/"
  struct Case {
    const char* name;
    std::string body;
    bool refused;  // by the check of the names before the engine runs
  };
  const std::vector<Case> cases = {
      // "~" and $HOME are the work folder for the engine: no such file there.
      {"tilde", "\\input{~/secret.tex}", false},
      {"home-variable", "\\input $HOME/secret.tex ", false},
      {"openin-home", "\\newread\\f\\openin\\f=$HOME/secret.tex \\ifeof\\f NONE\\else\\read\\f to\\x \\x\\fi", false},
      {"absolute", "\\input{" + out + "/secret.tex}", true},
      {"parent", "\\input{../outside/secret.tex}", true},
      {"tex-variable", "\\input $SELFAUTOPARENT/" + out_relative + "/secret.tex ", true},
      {"braced-variable", "\\input{${SELFAUTOPARENT}" + out_relative + "/secret.tex}", true},
      {"other-users-home", "\\input{~root/secret.tex}", true},
      {"openin-variable",
       "\\newread\\f\\openin\\f=$SELFAUTOPARENT/" + out_relative + "/secret.tex \\ifeof\\f NONE\\else\\read\\f to\\x \\x\\fi",
       true},
      {"file-dump", "\\message{\\filedump length 14{$SELFAUTOPARENT/" + out_relative + "/secret.tex}}", true},
      {"driver-special", "\\special{pdf:fstream @s (" + out + "/secret.tex)}", true},
  };
  for (const auto& c : cases) expect_kept_out(compile(c.body, c.name), c.name, c.refused);

  // A name the document builds with its own macros passes the check; the kernel keeps the engine
  // from the file.
  if (utils::file_confinement_available()) {
    const std::string built = "\\def\\d{$}\\input \\d SELFAUTOPARENT/" + out_relative + "/secret.tex ";
    expect_kept_out(compile(built, "macro-built"), "macro-built", false);
  }
}

TEST_F(Confinement, PicturesComeOnlyFromTheDocumentsOwnAssets) {
  const std::string out = outside().string();
  struct Case {
    const char* name;
    std::string body;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"includegraphics", "\\includegraphics{" + out + "/secret.png}", true},
      {"graphicspath", "\\graphicspath{{" + out + "/}}\\includegraphics{secret.png}", true},
      {"picfile", "\\XeTeXpicfile \"" + out + "/secret.png\"", true},
      {"pdffile", "\\XeTeXpdffile \"" + out + "/secret.pdf\" page 1", true},
      {"pdffile-parent", "\\XeTeXpdffile \"../outside/secret.pdf\" page 1", true},
      {"font-file", "\\font\\x=\"[" + out + "/secret.pdf]\" at 10pt", true},
  };
  for (const auto& c : cases) expect_kept_out(compile(c.body, c.name), c.name, c.refused);
  if (utils::file_confinement_available()) {
    const std::string built = "\\def\\p{" + out + "}\\includegraphics{\\p/secret.png}";
    expect_kept_out(compile(built, "macro-built-picture"), "macro-built-picture", false);
  }

  // The document's own picture, copied into the work folder, is shown.
  testing::write_text(app_data() / "assets" / "images" / "doc-1" / "fig_a.png", red_png());
  const Preview own = compile("\\includegraphics{assets/fig_a.png}", "own", "doc-1");
  EXPECT_EQ(own.status, "Ok") << own.message;
  EXPECT_EQ(own.images, 1u);
}

}  // namespace
}  // namespace papyrel::latex
