#include "host/host.h"

int main(int argc, char** argv) { return papyrel::app::host_main(argc, argv); }
