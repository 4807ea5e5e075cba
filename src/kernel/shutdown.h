// The host's end: once the input of `serve` has ended, long work in flight is not finished but
// stopped at its next check point, as a cancel stops it (an import leaves its remaining PDFs
// pending), so that the host exits within a few seconds whatever runs. One process-wide flag, set
// once by the host and read by the loops that check for a cancel.
#pragma once

namespace papyrel::kernel {

void request_shutdown();
bool shutdown_requested();

}  // namespace papyrel::kernel
