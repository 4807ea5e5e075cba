// Fetching one PDF from candidate links against the scripted server: what counts as a PDF, the
// size cap, cancelling, candidate order and variants, and what is left on disk.
#include "downloads/pdf_download.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pdf_fetch_fixture.h"
#include "support/eventually.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace papyrel::downloads {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::FakePdfServer;
using testing::FakeReply;

// Each test gets its own scripted server and an empty folder. A test routes replies on the server,
// calls download() with links to them, and then checks three things: the returned status, the
// requests the server saw, and the names left in the folder. The last shows both a stored PDF and
// a forgotten temporary file.
class PdfDownload : public ::testing::Test {
 protected:
  Status download(const std::vector<std::string>& urls, const std::atomic<bool>* cancel = nullptr) {
    // A new client is made for each download, so no connection or setting is carried over. Its 20
    // s limit is the bound that the cancel tests measure against.
    auto client = make_pdf_client(std::chrono::seconds(20), 10, seam_for(server_));
    EXPECT_TRUE(client.has_value());
    return download_pdf_from_url(**client, urls, target(), cancel);
  }
  std::string url(const std::string& path) const { return url_on(server_, path); }
  // The name is fixed, so a test that downloads twice has to remove the file in between if it
  // wants to see an empty folder.
  fs::path target() const { return dir_.path() / "Smith_2020.pdf"; }

  FakePdfServer server_;
  testing::TempDir dir_;
};

FakeReply body_reply(std::string body, std::string content_type = "application/pdf") {
  FakeReply r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// A whole PDF whose trailer leads to its cross-reference section.
std::string whole_pdf(std::size_t filler = 200) {
  // The header line takes 9 bytes, so object 1 starts at byte 9, the offset written in the
  // cross-reference table below.
  std::string body = "%PDF-1.4\n1 0 obj <</Type/Catalog>> endobj\n" + std::string(filler, 'x') + "\n";
  // The offset is taken before the table is appended, so that startxref points at its first byte.
  // With the default filler it is 9 + 33 + 200 + 1 = 243. Text added earlier in the body must stay
  // above this line.
  const std::size_t xref = body.size();
  body += "xref\n0 2\n0000000000 65535 f \n0000000009 00000 n \ntrailer <</Size 2/Root 1 0 R>>\n";
  return body + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// The first-page section of a linearized PDF: complete-looking ("%PDF-" first, "%%EOF" last) but its
// trailer names no cross-reference ("startxref 0"); the rest of the file follows it.
std::string linearized_first_section() {
  // The end marker alone would make this look finished. What gives it away is the 0 after
  // startxref, where whole_pdf() has a real offset.
  return "%PDF-1.6\r65 0 obj\r<</Linearized 1/L 206089/O 67/E 59125/N 10/T 205656/H [ 552 368]>>\rendobj\r" +
         std::string(300, ' ') + "\r98 0 obj\r<</Type/XRef/Size 125/Prev 205657>>stream\rxx\rendstream\rendobj\r" +
         "startxref\r\n0\r\n%%EOF\r\n";
}

FakeReply unannounced(std::string body) {
  // Without an announced length, the closing of the connection is the only sign of the end, so the
  // client cannot tell from a byte count that something is missing and has to judge by the
  // trailer.
  FakeReply r = body_reply(std::move(body));
  r.announce_length = false;
  return r;
}

std::string pdf_with_header_at(std::size_t offset) {
  // The filler moves the marker away from the start, to probe how far into the body it is looked
  // for.
  std::string body(offset, 'x');
  body += "%PDF-1.5\n" + std::string(200, 'y') + "\n%%EOF";
  return body;
}

TEST_F(PdfDownload, WhatCountsAsACompletePdf) {
  // The 40000 bytes after the marker exceed the 32768 that are searched from the end, so the
  // marker is present but out of reach.
  const std::string eof_only_at_start = "%PDF-1.4\n%%EOF\n" + std::string(40000, 'z');
  // The body itself is small; only the announced length, 80 × 1024 × 1024 + 1, is over the limit,
  // so the refusal must come from the header.
  FakeReply announced_too_big = body_reply(testing::minimal_pdf_body());
  announced_too_big.announced_length = 83886081;
  FakeReply unannounced_too_big;
  unannounced_too_big.body = "%PDF-1.4\n";
  // Header 9, filler and tail 6 add up to 83886081, one byte over the limit. As no length is sent,
  // the excess can be noticed only by counting while the body arrives.
  unannounced_too_big.filler_bytes = 83886081 - 9 - 6;
  unannounced_too_big.tail = "\n%%EOF";
  unannounced_too_big.announce_length = false;
  // The largest body taken, sent without a length, so its trailer must lead to its cross-reference.
  FakeReply exactly_the_limit = unannounced_too_big;
  // The tail is 30 bytes long, so it starts at 83886080 - 30 = 83886050, and "xref" follows its
  // line break at 83886051, the number written here. A change to the tail's length or to the limit
  // requires a new number.
  exactly_the_limit.tail = "\nxref\nstartxref\n83886051\n%%EOF";
  // The filler is computed from the tail, so the tail has to be assigned first.
  exactly_the_limit.filler_bytes = 83886080 - 9 - exactly_the_limit.tail.size();
  FakeReply shorter_than_announced = body_reply(whole_pdf());
  // The server promises 500 bytes more than it sends, so the transfer itself fails, before the
  // structure of the otherwise whole PDF matters.
  shorter_than_announced.announced_length = whole_pdf().size() + 500;
  FakeReply not_found = body_reply("missing", "text/plain");
  not_found.status = 404;

  struct Case {
    const char* what;
    FakeReply reply;
    std::string error;  // empty: stored
  };
  // Most rows come in pairs around a limit. The five bytes of "%PDF-" placed at 1019 fill 1019 to
  // 1023 and are accepted; at 1020 they reach byte 1024 and are not. A text/html label is refused
  // whatever the body holds and in whatever letter case, and HTML is also recognised behind
  // hundreds of blanks under a PDF label.
  const std::vector<Case> cases = {
      {"a small complete PDF", body_reply(testing::minimal_pdf_body(200)), ""},
      {"exactly 100 bytes", body_reply(testing::minimal_pdf_body(100)), ""},
      {"99 bytes", body_reply(testing::minimal_pdf_body(100).substr(1)), "Response too small to be a PDF"},
      {"an HTML landing page", body_reply("<!DOCTYPE html><html><body>" + std::string(300, 'p') + "</body></html>", "text/html"),
       "URL returned HTML, not a PDF"},
      {"HTML sent as a PDF", body_reply(std::string(350, ' ') + "<HTML>" + testing::minimal_pdf_body()),
       "URL returned HTML, not a PDF"},
      {"HTML after 420 blanks sent as a PDF", body_reply(std::string(420, ' ') + "\r\n<html>" + whole_pdf()),
       "URL returned HTML, not a PDF"},
      {"a whole PDF without a length, ended by the connection", unannounced(whole_pdf()), ""},
      {"a linearized PDF cut after its first section", unannounced(linearized_first_section()),
       "Connection closed before the whole PDF arrived"},
      {"a PDF cut short, its trailer not reached", unannounced(whole_pdf().substr(0, 150) + "\n%%EOF\n"),
       "Connection closed before the whole PDF arrived"},
      {"a PDF body labelled text/html", body_reply(testing::minimal_pdf_body(), "Text/HTML; charset=utf-8"),
       "URL returned HTML, not a PDF"},
      {"missing %%EOF", body_reply("%PDF-1.4\n" + std::string(500, 'x')), "Response failed PDF structure validation"},
      {"%PDF- ending at byte 1023", body_reply(pdf_with_header_at(1019)), ""},
      {"%PDF- crossing byte 1024", body_reply(pdf_with_header_at(1020)), "Response failed PDF structure validation"},
      {"%%EOF only before the last 32768 bytes", body_reply(eof_only_at_start), "Response failed PDF structure validation"},
      {"a 404", not_found, "HTTP 404 Not Found"},
      {"announced length over 80 MiB", announced_too_big, "PDF exceeds 80 MiB limit"},
      {"unannounced body over 80 MiB", unannounced_too_big, "PDF exceeds 80 MiB limit"},
      {"exactly 80 MiB", exactly_the_limit, ""},
      {"a body shorter than its announced length", shorter_than_announced, "Read body"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case has its own path, so a reply can never be mistaken for that of an earlier case.
    const std::string path = "/case" + std::to_string(i) + ".pdf";
    server_.route(path, c.reply);
    auto result = download({url(path)});
    // This value marks the one case whose message ends in text from the network layer, so only its
    // beginning is compared.
    if (c.error == "Read body") {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with("All 1 OA URL failed; last error: Read body: ")) << result.error();
      EXPECT_TRUE(folder_names(dir_.path()).empty());
    } else if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      // The server sends the filler as blanks between body and tail. It is rebuilt here so that
      // the stored file is compared byte for byte, even at 80 MiB.
      const std::string expected = c.reply.body + std::string(c.reply.filler_bytes, ' ') + c.reply.tail;
      EXPECT_EQ(utils::read_file(target()).value(), expected);
      EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"Smith_2020.pdf"});
      // The cases share one target, and a file left here would break the empty-folder check of the
      // next refused case.
      fs::remove(target());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "All 1 OA URL failed; last error: " + c.error);
      EXPECT_TRUE(folder_names(dir_.path()).empty());  // neither target nor temporary file
    }
  }
}

// The sample linearized paper: served whole without a length it is stored; cut after the "%%EOF"
// of its first-page section (532 of 206,089 bytes) and closed it is refused.
TEST_F(PdfDownload, LinearizedSampleCutAfterItsFirstSection) {
  const fs::path sample = fs::path(PAPYREL_TESTDATA_DIR) / "publisher-templates/pdf/jacow__JACoW_LaTeX_A4.pdf";
  auto bytes = utils::read_file(sample);
  if (!bytes) GTEST_SKIP() << "sample not found: " << sample;
  const std::size_t first_eof = bytes->find("%%EOF");
  // This guards the sample itself: if the file were replaced by another, the cut would no longer
  // fall right after the first section and the refusal below would prove nothing.
  ASSERT_EQ(first_eof + 6, 532u);  // "%%EOF\r"
  server_.route("/whole.pdf", unannounced(*bytes));
  server_.route("/cut.pdf", unannounced(bytes->substr(0, first_eof + 6)));
  ASSERT_TRUE(download({url("/whole.pdf")}));
  EXPECT_EQ(utils::read_file(target()).value().size(), bytes->size());
  // Removing the whole copy lets the last check show that the cut download stored nothing.
  fs::remove(target());
  auto cut = download({url("/cut.pdf")});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "All 1 OA URL failed; last error: Connection closed before the whole PDF arrived");
  EXPECT_TRUE(folder_names(dir_.path()).empty());
}

TEST_F(PdfDownload, CandidatesAreTriedInOrderWithTheBrowserHeaders) {
  server_.route("/landing", body_reply("<html>" + std::string(200, 'x') + "</html>", "text/html"));
  server_.route("/paper.pdf", body_reply(testing::minimal_pdf_body()));
  // The first link answers with HTML and the second has no route, and neither ends the search. The
  // fourth must not be requested once the third has been stored.
  ASSERT_TRUE(download({url("/landing"), url("/gone"), url("/paper.pdf"), url("/never")}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/landing");
  EXPECT_EQ(requests[1].target, "/gone");
  EXPECT_EQ(requests[2].target, "/paper.pdf");
  // The headers are read from the third request, so they are shown to be sent on later attempts
  // too. The line breaks around each searched text make it match a complete header line.
  const std::string& head = requests[2].head;
  EXPECT_NE(head.find("\r\nUser-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, "
                      "like Gecko) Chrome/122.0.0.0 Safari/537.36\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nAccept: application/pdf,application/octet-stream;q=0.9,*/*;q=0.8\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nAccept-Language: en-US,en;q=0.9\r\n"), std::string::npos);
  // The earlier replies must not lead the client to send cookies.
  EXPECT_EQ(head.find("Cookie"), std::string::npos);
}

TEST_F(PdfDownload, SummaryNamesTheCountAndTheLastError) {
  server_.route("/html", body_reply("<!doctype html>" + std::string(200, 'x'), "text/html"));
  // The same link in other letter case is tried once.
  auto one = download({url("/html"), url_on(server_, "/html", "OA-PAPERS.TEST")});
  EXPECT_EQ(one.error(), "All 1 OA URL failed; last error: URL returned HTML, not a PDF");
  // One request for two links shows that the duplicate was dropped before fetching, not merely
  // left out of the count.
  EXPECT_EQ(server_.request_count(), 1u);

  // The ftp link counts towards the three although it cannot be fetched over HTTP, and the message
  // kept is that of the last link.
  auto three = download({url("/html"), "ftp://example.org/a.pdf", url("/nothing")});
  EXPECT_EQ(three.error(), "All 3 OA URLs failed; last error: HTTP 404 Not Found");
  // With no links there is no last error, so the summary falls back to a general text.
  EXPECT_EQ(download({}).error(), "All 0 OA URLs failed; last error: Download failed");
}

// Each cancel comes once the server has the request, so the download is in its transfer; the body
// never ends and the silent head would come only after ten minutes, so a download that ends, and
// ends cancelled before the client's own 20 s limit, was ended by the cancel.
TEST_F(PdfDownload, CancelStopsASlowBodyQuicklyAndNothingMoreIsTried) {
  server_.route("/slow.pdf", testing::endless_pdf_reply());
  server_.route("/b.pdf", body_reply(testing::minimal_pdf_body()));

  std::atomic<bool> cancel{false};
  // Written by the canceller and read here only after join(), which orders the two accesses, so it
  // need not be atomic.
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return server_.request_count() == 1; }));
    // The time is taken before the flag is set, so the measured span cannot leave out part of the
    // reaction.
    cancelled_at = Clock::now();
    cancel = true;
  });
  auto result = download({url("/slow.pdf"), url("/b.pdf")}, &cancel);
  const auto returned_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(result.has_value());
  // The bare message comes from the check before the next link: /b.pdf was still waiting. With a
  // single link, as in the next part, the cancel ends up inside the summary.
  EXPECT_EQ(result.error(), "Download cancelled");
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(20));
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(folder_names(dir_.path()).empty());

  // A cancel noticed during the last attempt ends in the summary; one set before asks nothing.
  std::atomic<bool> late{false};
  // The server's count runs on from the first part, so this download's request is the second.
  std::thread late_canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return server_.request_count() == 2; }));
    late = true;
  });
  EXPECT_EQ(download({url("/slow.pdf")}, &late).error(), "All 1 OA URL failed; last error: Download cancelled");
  late_canceller.join();
  std::atomic<bool> already{true};
  // The count is compared with its value just before the call, which keeps this check independent
  // of the parts above.
  const std::size_t before = server_.request_count();
  EXPECT_EQ(download({url("/b.pdf")}, &already).error(), "Download cancelled");
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(PdfDownload, CancelWhileTheHeadIsAwaited) {
  FakeReply silent = body_reply(testing::minimal_pdf_body());
  // Nothing is sent for ten minutes, so the client is waiting for the first byte of the reply and
  // has no arriving data at which to look at the flag.
  silent.head_delay = std::chrono::seconds(600);
  server_.route("/silent.pdf", silent);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return server_.request_count() == 1; }));
    cancel = true;
  });
  const auto started = Clock::now();
  auto result = download({url("/silent.pdf")}, &cancel);
  canceller.join();
  EXPECT_EQ(result.error(), "All 1 OA URL failed; last error: Download cancelled");
  // The span starts before the request and so includes the wait for the canceller; it still has to
  // stay below the client's own limit.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
}

TEST_F(PdfDownload, ReservedTargetIsReplacedOnlyByACompletePdfAndNeverRemoved) {
  testing::write_bytes(target(), "");  // the caller's reservation
  server_.route("/html", body_reply("<html>" + std::string(200, 'x'), "text/html"));
  // The refused download must leave the reservation as it was: still present and still empty.
  EXPECT_FALSE(download({url("/html")}));
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"Smith_2020.pdf"});
  EXPECT_EQ(fs::file_size(target()), 0u);

  server_.route("/ok.pdf", body_reply(testing::minimal_pdf_body(300)));
  ASSERT_TRUE(download({url("/ok.pdf")}));
  EXPECT_EQ(fs::file_size(target()), 300u);
  // The reserved name is the only one left, so the new content replaced it and no temporary file
  // stayed beside it.
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"Smith_2020.pdf"});
}

TEST(PdfCandidates, PublisherVariantsAndDuplicates) {
  const std::string w = "onlinelibrary.wiley.com";
  struct Case {
    std::vector<std::string> input;
    std::vector<std::string> expanded;
  };
  // The link as given stays first and its variants follow. On the Wiley host, /doi/pdf/ID gains a
  // pdfdirect form with ?download=true and one without; a trailing slash is dropped before the
  // query is added. On other hosts only /doi/epdf/ gains a /doi/pdf/ form, and the upper-case
  // /PDF/ gains none. The last row shows that links equal but for letter case collapse into the
  // first spelling.
  const std::vector<Case> cases = {
      {{"https://" + w + "/doi/epdf/10.1002/abc.123"},
       {"https://" + w + "/doi/epdf/10.1002/abc.123", "https://" + w + "/doi/pdfdirect/epdf/10.1002/abc.123?download=true",
        "https://" + w + "/doi/pdf/10.1002/abc.123"}},
      {{"https://" + w + "/doi/pdf/10.1002/abc.123"},
       {"https://" + w + "/doi/pdf/10.1002/abc.123", "https://" + w + "/doi/pdfdirect/10.1002/abc.123?download=true",
        "https://" + w + "/doi/pdfdirect/10.1002/abc.123"}},
      {{"https://" + w + "/doi/10.1002/abc.123/"},
       {"https://" + w + "/doi/10.1002/abc.123/", "https://" + w + "/doi/pdfdirect/10.1002/abc.123?download=true"}},
      {{"https://" + w + "/doi/pdf/pdfdirect/"}, {"https://" + w + "/doi/pdf/pdfdirect/", "https://" + w + "/doi/pdfdirect/pdfdirect/"}},
      {{"https://journals.example/doi/PDF/10.1/x"}, {"https://journals.example/doi/PDF/10.1/x"}},
      {{"https://journals.example/doi/epdf/10.1/x"},
       {"https://journals.example/doi/epdf/10.1/x", "https://journals.example/doi/pdf/10.1/x"}},
      {{"https://a.example/x.pdf", "HTTPS://A.EXAMPLE/X.PDF", "https://b.example/y.pdf"},
       {"https://a.example/x.pdf", "https://b.example/y.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.front());
    // The lists are compared in order, because download_pdf_from_url tries candidates from front
    // to back and the order decides which variant is asked first.
    EXPECT_EQ(expand_candidate_urls(c.input), c.expanded);
  }
}

}  // namespace
}  // namespace papyrel::downloads
