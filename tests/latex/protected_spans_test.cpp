// Comments and verbatim-like text come out of the repair, the sanitizer and the preview preparation
// exactly as they went in, while the same text outside them is repaired as before; a CJK listing
// still gets the preview its CJK fonts.
#include "latex/sanitize/protected_spans.h"

#include <gtest/gtest.h>

#include "latex/preview_fix/preview_source.h"
#include "latex/sanitize/sanitizer.h"

namespace papyrel::latex {
namespace {

// Text every pass would rewrite outside a protected span: glued Greek digits, a glued "\mathrm",
// "\mu" glued to a unit, a mail pictograph, a lone dollar, a pdfTeX set-up line, a Unicode symbol.
const std::string kListing =
    "\\alpha12 \\mathrmx \\mum \xE2\x9C\x89 $x\n\\usepackage[T1]{fontenc}\n\\pdfoutput=1\nx_1 \xE2\x89\x88 y \\$\\ensuremath{z}\n";

using Transform = std::string (*)(std::string_view);
// Each Transform takes only the text, while prepare_preview_source also takes a bool, so this
// wrapper and the next fix that flag and give the table below a plain function pointer for either
// setting.
std::string preview(std::string_view text) { return prepare_preview_source(text, false); }
std::string preview_extra(std::string_view text) { return prepare_preview_source(text, true); }

// The name beside each function goes into the trace, so a failure tells which of the four
// transforms changed the text.
const std::pair<const char*, Transform> kTransforms[] = {{"repair", &repair_imported_latex},
                                                         {"sanitize", &sanitize_latex},
                                                         {"preview", &preview},
                                                         {"preview extra", &preview_extra}};

TEST(ProtectedSpans, VerbatimLikeEnvironmentsKeepTheirBodies) {
  // The second member of a pair is what follows "\begin{...}" directly. It counts as part of the
  // body, so options such as "[language=R]" must come back unchanged too.
  const std::vector<std::pair<std::string, std::string>> environments = {
      {"verbatim", ""},     {"verbatim*", ""},        {"Verbatim", "[numbers=left]"}, {"BVerbatim", ""},
      {"LVerbatim", ""},    {"lstlisting", "[language=R]"}, {"minted", "{python}"},  {"alltt", ""},
      {"Sinput", ""},       {"Soutput", ""},          {"Scode", "{fig=TRUE}"},        {"Schunk", ""},
      {"comment", ""}};
  for (const auto& [env, options] : environments) {
    const std::string body = options + "\n" + kListing;
    // One mistake stands before the environment and another after it. A transform that stopped
    // working at the first protected span would therefore leave "\mum" behind and fail.
    const std::string doc = "\\documentclass{article}\n\\begin{document}\nBefore \\alpha12.\n\\begin{" + env + "}" +
                            body + "\\end{" + env + "}\nAfter \\mum.\n\\end{document}\n";
    for (const auto& [name, transform] : kTransforms) {
      SCOPED_TRACE(env + " / " + name);
      const std::string out = transform(doc);
      const std::string open = "\\begin{" + env + "}";
      // kListing holds no "\begin" or "\end", so the first match of each marker is the environment
      // itself. The search starts afresh in the output because a transform may change the length
      // of the text before it.
      const auto begin = out.find(open);
      const auto end = out.find("\\end{" + env + "}");
      // Both positions are used in substr below, so a lost marker has to end the test here.
      ASSERT_NE(begin, std::string::npos);
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(out.substr(begin + open.size(), end - begin - open.size()), body);
      // The same text outside is repaired.
      const std::string outside = out.substr(0, begin) + out.substr(end);
      EXPECT_NE(outside.find("\\alpha_{12}"), std::string::npos) << out;
      // The body still holds "\alpha12" and "\mum" on purpose. These absence checks work only
      // because it was cut out of the text first.
      EXPECT_EQ(outside.find("\\alpha12"), std::string::npos) << out;
      EXPECT_EQ(outside.find("\\mum"), std::string::npos) << out;
    }
  }
}

TEST(ProtectedSpans, CommentsInlineVerbatimAndCodeChunks) {
  struct Case {
    const char* name;
    std::string in;
    std::string sanitized;
  };
  // Whether "%" opens a comment depends on the backslashes before it: in "50\%" it is printed and
  // the rest is repaired, but in "a\\%" the two backslashes form a line break, so the rest is a
  // comment and stays. An unclosed verbatim protects everything to the end of the text.
  const std::vector<Case> cases = {
      {"comment line", "% \\alpha12 in a comment\n\\alpha12\n", "% \\alpha12 in a comment\n\\alpha_{12}\n"},
      {"comment after text", "\\mum % \\mum and \xE2\x9C\x89\n", "\\mu m % \\mum and \xE2\x9C\x89\n"},
      {"comment at the end", "x \\mum %\\mum", "x \\mu m %\\mum"},
      {"escaped percent is text", "50\\% \\alpha12", "50\\% \\alpha_{12}"},
      {"line break then comment", "a\\\\% \\alpha12\n", "a\\\\% \\alpha12\n"},
      {"verb", "\\verb|\\alpha12 % \\mum| \\alpha12", "\\verb|\\alpha12 % \\mum| \\alpha_{12}"},
      {"verb star", "\\verb*+\\mathrmx+", "\\verb*+\\mathrmx+"},
      {"lstinline", "\\lstinline[language=C]|\\mum| and \\lstinline{\\mum}", "\\lstinline[language=C]|\\mum| and \\lstinline{\\mum}"},
      {"url with percent", "\\url{http://x.org/a%20b} \\alpha12", "\\url{http://x.org/a%20b} \\alpha_{12}"},
      {"code chunk", "<<fit, echo=TRUE>>=\nx <- \"\\\\alpha12 $\"\n@\n\\alpha12\n",
       "<<fit, echo=TRUE>>=\nx <- \"\\\\alpha12 $\"\n@\n\\alpha_{12}\n"},
      {"unclosed verbatim", "\\begin{verbatim}\n\\alpha12 \\mum", "\\begin{verbatim}\n\\alpha12 \\mum"},
      {"placeholder characters in the text", "\xEE\x80\x80\xEE\x80\x90\xEE\x80\x81 \\alpha12 \xEE\x80\x81",
       "\xEE\x80\x80\xEE\x80\x90\xEE\x80\x81 \\alpha_{12} \xEE\x80\x81"},
  };
  for (const auto& c : cases) {
    // One expected text serves both functions, so a row must not contain anything that only one of
    // them changes.
    EXPECT_EQ(sanitize_latex(c.in), c.sanitized) << c.name;
    EXPECT_EQ(repair_imported_latex(c.in), c.sanitized) << c.name;
  }
}

TEST(ProtectedSpans, MaskingAndUnmaskingGiveTheTextBack) {
  const std::string text = "a % c1\n\\verb|v|\\begin{verbatim}body\\end{verbatim}\xEE\x80\x85 end";
  const MaskedLatex masked = mask_protected_spans(text);
  // Three spans are the comment, the inline verbatim and the environment body; the private-use
  // character before " end" accounts for the fourth. Indexing below needs this count to hold.
  ASSERT_EQ(masked.spans.size(), 4u);
  // A span holds the content without its delimiters: the blank after "%" belongs to it, the "%"
  // itself does not.
  EXPECT_EQ(masked.spans[0].text, " c1");
  EXPECT_FALSE(masked.spans[0].printed);
  EXPECT_EQ(masked.spans[1].text, "v");
  EXPECT_TRUE(masked.spans[1].printed);
  EXPECT_EQ(masked.spans[2].text, "body");
  EXPECT_EQ(masked.text.find("c1"), std::string::npos);
  EXPECT_EQ(unmask_protected_spans(masked.text, masked.spans), text);
}

// A listing is printed, so its CJK characters need the preview's CJK set-up; a comment is not.
TEST(ProtectedSpans, CjkInAListingStillGetsCjkFonts) {
  const std::string listing = "\\documentclass{article}\n\\begin{document}\n\\begin{verbatim}\n\xE4\xB8\xAD\xE6\x96\x87\n"
                              "\\end{verbatim}\n\\end{document}\n";
  const std::string prepared = prepare_preview_source(listing, false);
  // The ctexart class in the output shows that the characters inside the listing were noticed,
  // although the listing itself is protected.
  EXPECT_NE(prepared.find("{ctexart}"), std::string::npos) << prepared;
  EXPECT_NE(prepared.find("\\begin{verbatim}\n\xE4\xB8\xAD\xE6\x96\x87\n\\end{verbatim}"), std::string::npos);

  const std::string comment = "\\documentclass{article}\n\\begin{document}\n% \xE4\xB8\xAD\xE6\x96\x87\nText.\n\\end{document}\n";
  // Equality of the whole text shows that the comment neither changed nor caused any CJK set-up to
  // be added.
  EXPECT_EQ(repair_imported_latex(comment), comment);
}

}  // namespace
}  // namespace papyrel::latex
