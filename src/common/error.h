// How a condition that ends the command travels to the top: every layer
// below the command line throws a FatalError, and the command line catches
// it in one place, prints "Kiv: Fatal error:" with the subject (and the
// system's reason when `saved_errno` is set), undoes what the clean-up
// registry holds and exits with `status`.
#pragma once

#include <string>

namespace kiv {

struct FatalError {
    std::string subject; // the text after "Fatal error:"
    int saved_errno;     // errno of the call that failed; 0 for none
    int status;          // the exit status, 1 unless a rule says otherwise
};

// `reason` is the errno of the call that failed, 0 for none.
[[noreturn]] inline void throw_fatal(const char* subject, int reason, int status = 1) {
    throw FatalError{subject, reason, status};
}

// An end whose reason was already printed where it arose (the usage, an
// option error, an archive that cannot be listed) or that prints none: the
// command line undoes what the clean-up registry holds and exits with
// `status`, printing nothing more.
struct ExitRequest {
    int status;
};

[[noreturn]] inline void throw_exit(int status) {
    throw ExitRequest{status};
}

} // namespace kiv
