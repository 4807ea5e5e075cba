// Compiled into every test program (not into the support library, whose objects are linked only
// when referenced): the scrub runs before main, before any test or thread starts. The test programs
// are not built beside the PDF worker program, so they name it (unless the caller named another).
#include <cstdlib>

#include "support/test_environment.h"

namespace {

[[maybe_unused]] const bool kScrubbed = (papyrel::testing::scrub_test_environment(),
                                         ::setenv("PAPYREL_PDF_WORKER", PAPYREL_PDF_WORKER_BINARY, 0), true);

}  // namespace
