/*
 * Prints one fixed version line and returns 0, ignoring its arguments.
 */
#include "app/entry/host.h"

#include <cstdio>

namespace papyrel::app {

int host_main(int, char**) {
  std::puts("papyrel 0.2.13");
  return 0;
}

}  // namespace papyrel::app
