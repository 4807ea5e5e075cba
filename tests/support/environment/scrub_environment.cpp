// Compiled into every test program (not into the support library, whose objects are linked only
// when referenced): the scrub runs before main, before any test or thread starts.
#include "support/test_environment.h"

namespace {

[[maybe_unused]] const bool kScrubbed = (papyrel::testing::scrub_test_environment(), true);

}  // namespace
