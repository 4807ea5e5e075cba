// Loading the selected libraries into memory ahead of the first search: once at start-up on a
// thread of its own, and on request through the warmup_vector_db command.
#pragma once

#include "utils/result.h"

namespace papyrel::search {

// Runs ensure_loaded for every selected library, in selection order; its lines go to standard
// output. A library that fails is reported and the others are still loaded.
Status warmup_libraries_sync();

// The command's loop: as above, but a library whose folder import is running is skipped, and the
// lines go to the application log. Runs on the calling thread.
Status warmup_vector_db_blocking();

// Starts the unnamed start-up warm-up thread (detached). Fails with "failed to spawn thread".
Status start_library_warmup_thread();

}  // namespace papyrel::search
