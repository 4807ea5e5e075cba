// The PDF worker program, `papyrel-pdf-worker`: started by the host (pdf/pdf_worker.h), it serves
// the jobs of every module that has PDF work until its input ends. Not meant to be run by hand.
#include "figures/figure_jobs.h"
#include "metadata/metadata_jobs.h"
#include "pdf/worker/worker_runtime.h"

int main() {
  papyrel::pdf::worker::register_pdf_jobs();
  papyrel::figures::register_figure_jobs();
  papyrel::metadata::register_metadata_jobs();
  return papyrel::pdf::worker::run_worker_loop();
}
