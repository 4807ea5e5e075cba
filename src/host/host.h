// The `papyrel` host: the command line (serve, invoke, flags) around start-up and the dispatcher.
#pragma once

namespace papyrel::host {

int host_main(int argc, char** argv);

}  // namespace papyrel::host
