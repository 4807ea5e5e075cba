// The check of the file names a document hands the TeX engine: names that stay in the work folder
// once "~" and the engine's variables are expanded pass, every other one is reported as written,
// in any of the syntaxes TeX and the common packages read files with.
#include "latex/compile/file_references.h"

#include <gtest/gtest.h>

namespace papyrel::latex {
namespace {

// No test here creates this folder, so the cases do not depend on what is on disk. An absolute
// name can still pass when it lies below this path, as the "sub/x.tex" case does.
const std::filesystem::path kWork = "/tmp/papyrel_latex_Ab12Cd";

TEST(FileReferences, NamesInsideTheWorkFolderPass) {
  // The braced list is deduced as one list of C strings and each turn makes a std::string from its
  // entry, so an entry of another type would not compile. Several entries hold text that looks
  // like a path but is none: "\inputx" merely begins like "\input", and the slashes in the
  // "pdf:docinfo" special belong to a key and a title.
  for (const std::string tex : {
           "\\input{chapter1}\\include{chapter2}",
           "\\input intro.tex \\input{\\jobname.bbl}",
           "\\includegraphics[width=3cm]{assets/fig-a.png}",
           "\\input{~/notes.tex}\\input $HOME/notes.tex \\input{${TEXMFHOME}/x.sty}",
           "\\input{/tmp/papyrel_latex_Ab12Cd/sub/x.tex}",
           "\\usepackage[utf8]{inputenc}\\usepackage{amsmath,amssymb}\\documentclass[11pt]{article}",
           "\\bibliography{refs,more}\\graphicspath{{figures/}{img/}}",
           "\\inputminted{python}{code.py}\\import{sections/}{intro}",
           "\\font\\x=\"Latin Modern Roman\" at 10pt \\font\\y=cmr10",
           "\\inputminted and \\inputenc are other commands: \\inputx{/etc/passwd}",
           "\\special{pdf:docinfo << /Title (and/or) >>}",
           "Price $x$ and 50\\% of $y$; Fig.~\\ref{a}",
       }) {
    EXPECT_EQ(find_outside_file_reference(tex, kWork), std::nullopt) << tex;
  }
}

TEST(FileReferences, NamesThatLeaveTheWorkFolderAreReportedAsWritten) {
  // `tex` is the whole source; `reported` is the exact piece expected back, command included,
  // without the text around it.
  struct Case {
    std::string tex;
    std::string reported;
  };
  // An unbraced name ends at the blank, so "\input /etc/passwd more" reports "\input /etc/passwd".
  // In "sub/../../secret" the first ".." returns to the work folder and the second leaves it. One
  // outside name in a comma list reports the whole command, and a variable the check does not
  // know, such as "$UNSET_NAME", counts as outside.
  const std::vector<Case> cases = {
      {"A \\input{/home/me/secret.tex} B", "\\input{/home/me/secret.tex}"},
      {"\\input /etc/passwd more", "\\input /etc/passwd"},
      {"\\input{../secret}", "\\input{../secret}"},
      {"\\input{sub/../../secret}", "\\input{sub/../../secret}"},
      {"\\input $SELFAUTOPARENT/home/me/x.tex ", "\\input $SELFAUTOPARENT/home/me/x.tex"},
      {"\\input{${SELFAUTOGRANDPARENT}home/x}", "\\input{${SELFAUTOGRANDPARENT}home/x}"},
      {"\\input{$UNSET_NAME/x}", "\\input{$UNSET_NAME/x}"},
      {"\\input{$\\x/etc}", "\\input{$\\x/etc}"},
      {"\\input{~root/secret.tex}", "\\input{~root/secret.tex}"},
      {"\\newread\\f\\openin\\f=$SELFAUTOPARENT/x ", "\\openin\\f=$SELFAUTOPARENT/x"},
      {"\\openin 3 /etc/hosts ", "\\openin 3 /etc/hosts"},
      {"\\includegraphics[width=\\linewidth]{/home/me/p.png}", "\\includegraphics[width=\\linewidth]{/home/me/p.png}"},
      {"\\graphicspath{{figures/}{/home/me/}}", "\\graphicspath{{figures/}{/home/me/}}"},
      {"\\XeTeXpicfile \"/home/me/p.png\" width 2cm", "\\XeTeXpicfile \"/home/me/p.png\""},
      {"\\XeTeXpdffile \"../x.pdf\" page 1", "\\XeTeXpdffile \"../x.pdf\""},
      {"\\font\\x=\"[/home/me/font.otf]\" at 10pt", "\\font\\x=\"[/home/me/font.otf]\""},
      {"\\bibliography{refs,/home/me/all}", "\\bibliography{refs,/home/me/all}"},
      {"\\usepackage{/home/me/mystyle}", "\\usepackage{/home/me/mystyle}"},
      {"\\import{/home/me/}{intro}", "\\import{/home/me/}{intro}"},
      {"\\inputminted{c}{/etc/shadow}", "\\inputminted{c}{/etc/shadow}"},
      {"\\message{\\filedump length 9{/etc/hostname}}", "\\filedump length 9{/etc/hostname}"},
      {"\\special{pdf:fstream @s (/home/me/x.tex)}", "\\special{pdf:fstream @s (/home/me/x.tex)}"},
      {"\\special{psfile=/home/me/x.eps}", "\\special{psfile=/home/me/x.eps}"},
      // Comments and verbatim text can be turned into running code: they are looked at too.
      {"% \\input{/home/me/old.tex}\n", "\\input{/home/me/old.tex}"},
      {"\\begin{verbatim}\\input{/x}\\end{verbatim}", "\\input{/x}"},
  };
  for (const auto& c : cases) {
    const auto found = find_outside_file_reference(c.tex, kWork);
    // Must stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(found) << c.tex;
    EXPECT_EQ(*found, c.reported);
  }
  // The reference is 8 + 300 + 1 = 309 bytes long, well past what is shown.
  const std::string long_name = "\\input{/" + std::string(300, 'a') + "}";
  const auto shown = find_outside_file_reference(long_name, kWork);
  ASSERT_TRUE(shown);
  // size() counts bytes, and the ellipsis takes three of them in UTF-8: 200 + 3 = 203.
  EXPECT_EQ(shown->size(), 203u);  // 200 bytes and "…"
  EXPECT_EQ(outside_file_message("\\input{/x}"),
            "LaTeX compilation refused: \\input{/x} names a file outside the document's folder. A preview reads only "
            "the document's own pictures and the TeX installation's files.");
}

}  // namespace
}  // namespace papyrel::latex
