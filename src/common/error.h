// How a condition that ends the command travels to the top: every layer
// below the command line throws a FatalError, and the command line catches
// it in one place, prints "Kiv: Fatal error:" with the subject (and the
// system's reason when `saved_errno` is set), undoes what the clean-up
// registry holds and exits with `status`.
//
// A FatalError is the library's kiv::Error (include/kiv/error.h), so a
// program using the library catches it as a std::runtime_error.
#pragma once

#include <kiv/error.h>

#include <string>
#include <utility>

namespace kiv {

struct FatalError : Error {
    FatalError(std::string subject_text, int system_error, int exit_status)
        : Error(subject_text, system_error), subject(std::move(subject_text)),
          saved_errno(system_error), status(exit_status) {}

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
