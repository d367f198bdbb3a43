// The message routines, the allocators that never fail and the interrupt
// handler. Every message kiv prints on standard error goes through
// `message_1`: "Kiv: <kind><what> <subject>", the subject through perror
// when errno is set.
#pragma once

#include <cstddef>

#include "common/error.h"

namespace kiv {

void message_1(const char* kind, const char* what, const char* subject);
void message(const char* what, const char* subject);
void warning(const char* what, const char* subject);
void error(const char* what, const char* subject);
// Throws FatalError{subject, errno, 1}; see common/error.h.
[[noreturn]] void fatal_error(const char* subject);

// What every end but success undoes: the temporary archive is closed and
// removed while it is flagged for removal, and the backed-up archive is put
// back while it is flagged for recovery.
void undo_at_fatal();
// The one report of a fatal error: prints "Kiv: Fatal error:" and the
// subject (the system's reason for `saved_errno` through perror), runs
// undo_at_fatal and returns the exit status.
int report_fatal(const FatalError& fatal);

void* xmalloc(std::size_t size);
void* xrealloc(void* block, std::size_t size);

// Handler for SIGINT and SIGHUP: undoes what the clean-up flags describe,
// then re-raises the signal with the default action.
void interrupt(int signal_number);

} // namespace kiv
