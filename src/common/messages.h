// The message routines, the allocators that never fail and the interrupt
// handler. Every message kiv prints on standard error goes through
// `message_1`: "Kiv: <kind><what> <subject>", the subject through perror
// when errno is set.
#pragma once

#include <cstddef>

#include "common/cleanup.h"

namespace kiv {

void message_1(const char* kind, const char* what, const char* subject);
void message(const char* what, const char* subject);
void warning(const char* what, const char* subject);
void error(const char* what, const char* subject);
[[noreturn]] void fatal_error(const char* subject);

void* xmalloc(std::size_t size);
void* xrealloc(void* block, std::size_t size);

// message() for the signal handler: async-signal-safe, one write(2).
void signal_safe_message(const char* what, const char* subject);

// Fuzz and test support: when set, `fatal_error` (and every other exit of
// kiv's own code for status 1) calls it instead of exit. It must not return;
// a fuzz target longjmps out of it. Null in the program.
extern void (*fatal_exit_hook)(int status);

} // namespace kiv
