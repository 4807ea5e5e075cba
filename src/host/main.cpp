/*
 * Passes the process's arguments to host_main and returns its result as exit status.
 */
#include "host/host.h"

int main(int argc, char** argv) { return papyrel::host::host_main(argc, argv); }
