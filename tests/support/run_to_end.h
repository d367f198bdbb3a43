// Death-test support: runs a statement the way kiv runs a command, so that a
// fatal error thrown inside it is reported, undone and turned into the exit
// status kiv ends with.
#pragma once

#include <cstdlib>

#include "cli/command_line.h"

namespace kiv_test {

template <class Body> [[noreturn]] void exit_as_kiv(Body&& body) {
    std::exit(kiv::run_to_end(body));
}

} // namespace kiv_test
