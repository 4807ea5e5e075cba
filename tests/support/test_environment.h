// The environment every test program runs in, and passes on to the programs it starts: no
// credential of the developer's (a service key exported in the shell would make a test reach the
// real service) and no .env file read by the host (PAPYREL_SKIP_ENV_FILES=1), so that keys kept in
// a .env beside a checkout or a build never reach a test run. Each test program applies it to its
// own environment before main (tests/support/environment/scrub_environment.cpp, compiled into
// every test program), so the host started by any helper, popen or exec inherits it.
#pragma once

#include <string_view>

namespace papyrel::testing {

// Names of variables that carry a credential or a contact address: OPENALEX_API_KEY, NCBI_API_KEY,
// NCBI_EMAIL, and every name ending in _KEY, _API_KEY, _TOKEN, _SECRET or _PASSWORD.
bool is_key_variable(std::string_view name);

// Removes every key variable from the process environment and sets PAPYREL_SKIP_ENV_FILES=1. Call
// only while the process is single-threaded.
void scrub_test_environment();

}  // namespace papyrel::testing
