/*
 * Builds small folder trees in temporary folders and checks what the kernel takes from them:
 * variables loaded from .env files at startup, the folders found for the PDF engine and the
 * models, and the JSON body of a feedback report. The process environment and the resource folder
 * are shared by the whole test program. So EnvGuard is created before a test sets a variable or
 * loads a file, and tests that set a resource folder clear it at the end. The feedback and path
 * list tests work on plain values and touch neither.
 */
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "kernel/env_files.h"
#include "kernel/feedback_payload.h"
#include "kernel/resource_paths.h"
#include "support/temp_dir.h"

namespace papyrel::kernel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Keeps the variables a test touches from leaking into the next one: unset while the test runs
// (the .env switch of the test programs among them), put back afterwards.
class EnvGuard {
 public:
  // The switch variable is added to whatever list the caller gives, so a test that sets it needs
  // no extra entry. Values are copied before unsetenv, because the pointer from getenv may not
  // outlive a change to the environment. saved_ gets one entry per name, in the same order.
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    names_.push_back(kSkipEnvFilesVariable);
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n.c_str());
    }
  }
  // An empty optional means the variable was absent and is removed again. A variable that was set
  // to an empty string is put back as empty, not removed.
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i])
        setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else
        unsetenv(names_[i].c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

// The marker keeps an absent variable apart from one set to an empty string. The walk tests depend
// on this, since an empty OPENALEX_API_KEY already ends the walk.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

TEST(EnvFiles, WalkTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative path -> content
    std::string work;                                        // working folder, relative
    std::optional<std::string> exe;                          // executable folder, relative
    std::vector<std::pair<std::string, std::string>> expect;
  };
  // In the first row w/a/.env sets the key, so w/.env is not read and PAPYREL_T2 stays unset. In
  // the second, PAPYREL_T1 keeps "ancestor" because the later src/.env cannot replace it, while
  // the empty key shows that src/.env was read as well.
  const std::vector<Case> cases = {
      {"first file wins; walk stops at the folder that set the key",
       {{"w/a/.env", "OPENALEX_API_KEY=k1\nPAPYREL_T1=from_a"},
        {"w/.env", "PAPYREL_T1=from_w\nPAPYREL_T2=from_w"}},
       "w/a",
       std::nullopt,
       {{"OPENALEX_API_KEY", "k1"}, {"PAPYREL_T1", "from_a"}, {"PAPYREL_T2", "<unset>"}}},
      {"nearest .env of an ancestor is loaded before the working folder's src/.env",
       {{"w/.env", "PAPYREL_T1=ancestor"}, {"w/a/src/.env", "PAPYREL_T1=src\nOPENALEX_API_KEY="}},
       "w/a",
       std::nullopt,
       {{"PAPYREL_T1", "ancestor"}, {"OPENALEX_API_KEY", ""}}},
      {"an empty key stops the walk; the executable walk is skipped",
       {{"w/.env", "OPENALEX_API_KEY=\n"}, {"e/.env", "PAPYREL_T2=exe"}},
       "w",
       std::string("e"),
       {{"OPENALEX_API_KEY", ""}, {"PAPYREL_T2", "<unset>"}}},
      {"key nowhere: the executable's folders are walked too",
       {{"w/.env", "PAPYREL_T1=w"}, {"e/papyrel-shell/.env", "PAPYREL_T2=shell"}},
       "w",
       std::string("e"),
       {{"PAPYREL_T1", "w"}, {"PAPYREL_T2", "shell"}, {"OPENALEX_API_KEY", "<unset>"}}},
      {"a bad line ends the file; BOM and quotes are handled",
       {{"w/.env", "\xEF\xBB\xBFPAPYREL_T1=\"quoted value\"\nthis line is bad\nPAPYREL_T2=after"}},
       "w",
       std::nullopt,
       {{"PAPYREL_T1", "quoted value"}, {"PAPYREL_T2", "<unset>"}}},
      {"a folder named .env is passed over",
       {{"w/.env/x", ""}, {"w/src/.env", "PAPYREL_T1=src"}},
       "w",
       std::nullopt,
       {{"PAPYREL_T1", "src"}}},
  };
  for (const auto& c : cases) {
    // A fresh guard for each row removes what the row before loaded. Without it those variables
    // would count as already set and the files of this row could not change them.
    EnvGuard guard({"OPENALEX_API_KEY", "PAPYREL_T1", "PAPYREL_T2"});
    TempDir root;
    for (const auto& [rel, content] : c.files) write_text(root / rel, content);
    fs::create_directories(root / c.work);
    std::optional<fs::path> exe;
    if (c.exe) {
      exe = root / *c.exe;
      fs::create_directories(*exe);
    }
    load_startup_env(root / c.work, exe);
    for (const auto& [name, value] : c.expect) EXPECT_EQ(env(name.c_str()), value) << c.what << ": " << name;
  }
}

// A variable already in the process wins over the file. The blank OPENALEX_API_KEY is set, yet its
// status line says "not configured". NCBI_API_KEY can only come from the file here, which shows
// that the file was read.
TEST(EnvFiles, SetVariablesAreNeverOverwrittenAndStatusLinesFollowTheValue) {
  EnvGuard guard({"OPENALEX_API_KEY", "NCBI_API_KEY", "PAPYREL_T1"});
  TempDir root;
  write_text(root / ".env", "PAPYREL_T1=file\nNCBI_API_KEY=abc");
  setenv("PAPYREL_T1", "process", 1);
  setenv("OPENALEX_API_KEY", "  ", 1);
  load_startup_env(root.path(), std::nullopt);
  EXPECT_EQ(env("PAPYREL_T1"), "process");
  EXPECT_EQ(openalex_status_line(),
            "[OpenAlex] startup: OPENALEX_API_KEY not configured \u2014 cited_by_count is not filled from OpenAlex at "
            "import time");
  EXPECT_EQ(pubmed_status_line(),
            "[PubMed] startup: NCBI_API_KEY configured \u2014 E-utilities ~10 req/s (PMID / MeSH / biomedical "
            "search)");
}

TEST(EnvFiles, TheTestSwitchReadsNoFileAtAll) {
  struct Case {
    const char* value;
    const char* key;  // OPENALEX_API_KEY afterwards
  };
  // Of these values just "1" turns the files off; "0", an empty value and "yes" leave loading on.
  const Case cases[] = {{"1", "<unset>"}, {"0", "k1"}, {"", "k1"}, {"yes", "k1"}};
  for (const auto& c : cases) {
    EnvGuard guard({"OPENALEX_API_KEY", "NCBI_API_KEY"});
    TempDir root;
    write_text(root / "w" / ".env", "OPENALEX_API_KEY=k1\nNCBI_API_KEY=k2");
    write_text(root / "e" / ".env", "NCBI_API_KEY=k3");
    setenv(kSkipEnvFilesVariable, c.value, 1);
    load_startup_env(root / "w", root / "e");
    EXPECT_EQ(env("OPENALEX_API_KEY"), c.key) << "switch " << c.value;
    // With loading on, k2 from the working folder must win over k3 from the executable's folder.
    // With the switch at "1" both variables stay unset.
    EXPECT_EQ(env("NCBI_API_KEY"), std::string(c.key) == "<unset>" ? "<unset>" : "k2") << "switch " << c.value;
  }
}

// A key whose value is not valid UTF-8 does not count as present: the walks go on (the
// executable's folders included) and the status line says "not configured".
TEST(EnvFiles, AKeyThatIsNotUnicodeIsNotPresent) {
  EnvGuard guard({"OPENALEX_API_KEY", "PAPYREL_T2"});
  TempDir root;
  write_text(root / "e/.env", "PAPYREL_T2=exe");
  fs::create_directories(root / "w");
  // The byte 0xFF cannot occur in valid UTF-8, so this value is set but not readable as text.
  setenv("OPENALEX_API_KEY", "k\xff", 1);
  load_startup_env(root / "w", root / "e");
  EXPECT_EQ(env("PAPYREL_T2"), "exe");
  EXPECT_EQ(openalex_status_line().rfind("[OpenAlex] startup: OPENALEX_API_KEY not configured", 0), 0u);
}

// Places are filled from the lowest rank upwards, and each new one must beat those already there:
// the resource folder itself, its platform folder under pdfium, bin, and last PDFIUM_LIB_DIR.
// Earlier files stay in place, so a change in the order shows up here.
TEST(ResourcePaths, PdfEngineSearchOrder) {
  EnvGuard guard({"PDFIUM_LIB_DIR"});
  TempDir r;
  set_resource_dir(r.path());
  write_text(r / kPdfiumLibraryName, "x");
  write_text(r / "pdfium" / "x86_64-unknown-linux-gnu" / kPdfiumLibraryName, "x");
  EXPECT_EQ(find_pdfium_dir(), r / "pdfium" / "x86_64-unknown-linux-gnu");
  write_text(r / "bin" / kPdfiumLibraryName, "x");
  EXPECT_EQ(*find_pdfium_dir(), r / "bin");
  // A variable of blanks only counts as not given, so the search still ends at bin.
  setenv("PDFIUM_LIB_DIR", "   ", 1);
  EXPECT_EQ(*find_pdfium_dir(), r / "bin");
  TempDir other;
  write_text(other / kPdfiumLibraryName, "x");
  // Blanks around the path are trimmed before use; the expected folder has none.
  setenv("PDFIUM_LIB_DIR", ("  " + other.path().string() + " ").c_str(), 1);
  EXPECT_EQ(*find_pdfium_dir(), other.path());
  EXPECT_EQ(describe_pdfium_status(), "pdfium: found " + (other / kPdfiumLibraryName).string());
  // The resource folder outlives the test, so it is cleared to keep later tests from searching
  // this one's folder.
  set_resource_dir(std::nullopt);
}

// The depth counts folders below the start: a/b/c is three down and is found with 3, a/b/c/d is
// four down and is not.
TEST(ResourcePaths, DeepSearchReachesThreeLevels) {
  TempDir r;
  write_text(r / "a/b/c" / kPdfiumLibraryName, "x");
  EXPECT_EQ(search_pdfium_dll_recursive(r.path(), 3), r / "a/b/c" / kPdfiumLibraryName);
  TempDir deeper;
  write_text(deeper / "a/b/c/d" / kPdfiumLibraryName, "x");
  EXPECT_FALSE(search_pdfium_dll_recursive(deeper.path(), 3));
}

TEST(ResourcePaths, OcrAndLayoutModelFolders) {
  EnvGuard guard({"PAPYREL_OCR_MODEL_DIR", "DOCLAYOUT_MODEL_DIR"});
  TempDir r;
  set_resource_dir(r.path());
  // Files 0 to 2 alone are an incomplete set and are refused. File 3, written below, is what makes
  // the folder acceptable.
  for (int i = 0; i < 3; ++i) write_text(r / "ocr" / kOcrModelFiles[i], "x");
  EXPECT_FALSE(has_ocr_model_files(r / "ocr"));
  write_text(r / "ocr" / kOcrModelFiles[3], "x");
  EXPECT_EQ(resolve_ocr_model_dir(), r / "ocr");
  write_text(r / "doclayout/doclayout_yolo.onnx", "x");
  // The result is the folder that holds the .onnx file, not the path of the file itself.
  EXPECT_EQ(resolve_doclayout_model_path(), r / "doclayout");
  set_resource_dir(std::nullopt);
}

TEST(FeedbackPayload, BodyMembers) {
  FeedbackInputParts in;
  in.description = "  it broke  ";
  in.email = "   ";
  in.log_file = " keep spaces ";
  in.llm_call_info_json = "{not json";
  in.log_files = {"  ", " a "};
  for (int i = 0; i < 24; ++i) in.llm_call_infos_json.push_back("{\"n\":" + std::to_string(i) + "}");
  // One entry may hold several lines, each parsed by itself, with LF or CR LF between them.
  // Together with the 24 entries above this gives 27 valid records, 0 to 26, and the bad line is
  // dropped.
  in.llm_call_infos_json.push_back("{\"n\":24}\r\n{\"n\":25}\nbad\n{\"n\":26}");
  auto p = build_feedback_payload(in);
  ASSERT_TRUE(p);
  auto body = feedback_body_text(*p);
  std::string expected_infos;
  // The last 20 records are kept: 27 - 20 = 7, so the list starts at 7 and ends at 26.
  for (int i = 7; i <= 26; ++i) expected_infos += (i > 7 ? "," : "") + std::string("{\"n\":") + std::to_string(i) + "}";
  EXPECT_EQ(body, "{\"description\":\"it broke\",\"logFile\":\" keep spaces \",\"logFiles\":[\"a\"],\"llmCallInfos\":[" +
                      expected_infos + "]}");
  // An attachment nested deeper than any outside JSON may be is left out like one that does not
  // parse, and the rest of the report still goes out.
  FeedbackInputParts deep;
  deep.description = "deep";
  deep.llm_call_info_json = std::string(100000, '[') + std::string(100000, ']');
  // The bad first line costs only itself: {"n":1} after it in the same entry survives.
  deep.llm_call_infos_json = {std::string(50000, '{') + "\n{\"n\":1}", "[[1]]"};
  auto deep_payload = build_feedback_payload(deep);
  ASSERT_TRUE(deep_payload);
  EXPECT_EQ(feedback_body_text(*deep_payload), R"({"description":"deep","llmCallInfos":[{"n":1},[[1]]]})");

  FeedbackInputParts only;
  only.description = "x";
  EXPECT_EQ(feedback_body_text(*build_feedback_payload(only)), "{\"description\":\"x\"}");
  // A description that is blank after trimming gives no payload at all, while the members left
  // empty above were merely omitted.
  only.description = " \n ";
  EXPECT_FALSE(build_feedback_payload(only));
}

}  // namespace
}  // namespace papyrel::kernel

namespace papyrel::kernel {
namespace {

// Plain fs::path equality would keep "/a//b/" and "/a/./b" apart from "/a/b", because a trailing
// slash and a "." are elements of their own. Here they count as the same and the first spelling
// stays. A ".." is not resolved, as it may lead elsewhere through a symbolic link, and letter case
// matters.
TEST(ResourcePaths, PushUniquePathComparesComponents) {
  std::vector<fs::path> list;
  push_unique_path(list, "/a/b");
  push_unique_path(list, "/a//b/");
  push_unique_path(list, "/a/./b");
  push_unique_path(list, "/a/c/../b");
  push_unique_path(list, "/A/b");
  EXPECT_EQ(list, (std::vector<fs::path>{"/a/b", "/a/c/../b", "/A/b"}));
}

}  // namespace
}  // namespace papyrel::kernel
