// What reading one page's text may cost an engine. Text does not pay for drawing: a page whose
// glyph programs, shadings, patterns or decoders would keep an engine busy is given up by that
// engine after a small amount of work, and the other engine's text for the page is used (the
// extraction's page merge takes the other engine's page when one is empty). The work is the
// processor time of the thread that reads the page, so the same page is given up on every machine,
// however busy.
//
// A `PageWorkWatch` watches the thread that makes it, from one shared watch thread that looks at
// every watched thread's processor time a few times a second; once the thread has spent the limit
// on the page the watch is over, the engine's abort record for the page (when given) is set, and
// every stream the thread reads stops: the native engine's decoders raise its abort error
// (pdf/engine_streams), and the second engine's file reads end (page_work_stopped_on_this_thread),
// so no decoder outlasts its page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pdf/pdf_job_abort.h"

namespace papyrel::pdf {

// Processor time one page's text may cost one engine. Real pages take well under a second; a page
// past this is drawing, not text. `PAPYREL_PDF_PAGE_TEXT_MS` (whole milliseconds, read on each use)
// sets another limit.
inline constexpr std::chrono::milliseconds kDefaultPageTextWorkLimit{5000};
inline constexpr const char* kPageTextWorkVariable = "PAPYREL_PDF_PAGE_TEXT_MS";
std::chrono::milliseconds page_text_work_limit();

class PageWorkWatch {
 public:
  // Watches the calling thread from now. `cookie`, when given, is the engine's abort record for the
  // page (an fz_cookie): its abort is set once the watch is over, or once the job's `abort` is
  // requested (the page's run then stops for either).
  explicit PageWorkWatch(std::chrono::nanoseconds limit, void* cookie = nullptr,
                         std::shared_ptr<PdfJobAbort> abort = nullptr);
  // The same with `on_over` called once, from the watch thread, when the watch becomes over (it
  // must be quick and must not make or drop a watch).
  PageWorkWatch(std::chrono::nanoseconds limit, std::function<void()> on_over);
  ~PageWorkWatch();
  PageWorkWatch(const PageWorkWatch&) = delete;
  PageWorkWatch& operator=(const PageWorkWatch&) = delete;

  // Whether the thread has spent the limit on the page.
  bool over() const;
  // Checked by the engine's own callbacks between the watch thread's looks: the thread's processor
  // time now against the limit (a system call; callers check it every few hundred calls).
  bool over_now() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The processor time the calling thread has used.
std::chrono::nanoseconds thread_cpu_time();

// Whether the page watched on the calling thread is over (or its job aborted): the reads of a page
// that has cost its limit stop here. False on a thread that watches no page.
bool page_work_stopped_on_this_thread();

}  // namespace papyrel::pdf
