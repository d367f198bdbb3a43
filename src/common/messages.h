// The message routines, the allocators that never fail and the report of a
// fatal error. Warnings, errors and fatal errors go through `message_1`:
// "Kiv: <kind><what> <subject>", followed by the system's reason for
// `reason` when it is not 0 (the errno of the call that failed, passed by the
// caller). The interrupt handler (common/cleanup.h) prints its lines through
// `signal_safe_message`; the option errors, the usage and the overwrite
// question are printed where they arise.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/cleanup.h"

#include "common/error.h"

namespace kiv {

// A name as it is to appear on `stream`: byte for byte, except that on a
// terminal every control byte (0x00-0x1F and 0x7F) shows as '?', so that a
// name taken from an archive cannot move the cursor, rewrite a line or pose
// as a message. Other bytes (Shift_JIS, UTF-8) are kept. Whether `stream` is
// a terminal is asked on every call.
std::string shown_name(std::FILE* stream, std::string_view name);
// The same for a stream already known to be a terminal or not.
std::string shown_name(bool terminal, std::string_view name);
// Whether `stream` is a terminal.
bool is_terminal(std::FILE* stream);
// Writes shown_name(stream, name) to `stream`.
void put_name(std::FILE* stream, std::string_view name);

// The subject is shown as a name (shown_name on standard error); the one
// newline that ends some fixed subjects is kept.
void message_1(const char* kind, const char* what, const char* subject, int reason);
void message(const char* what, const char* subject, int reason);
void warning(const char* what, const char* subject, int reason);
void error(const char* what, const char* subject, int reason);
// The note for each of `count` Huffman codes of an entry whose length limit
// of 16 bits had to be enforced: "17" on standard error, no line end.
void overlong_code_note(unsigned count);
// Throws FatalError{subject, reason, 1}; see common/error.h.
[[noreturn]] void fatal_error(const char* subject, int reason);

// What every end but success undoes: the temporary archive is closed and
// removed while it is flagged for removal, and the backed-up archive is put
// back while it is flagged for recovery.
void undo_at_fatal();
// The one report of a fatal error: prints "Kiv: Fatal error:" and the
// subject (and the system's reason for `saved_errno`, as perror shows it), runs
// undo_at_fatal and returns the exit status.
int report_fatal(const FatalError& fatal);

void* xmalloc(std::size_t size);
void* xrealloc(void* block, std::size_t size);

// message() for the signal handler: async-signal-safe, one write(2).
void signal_safe_message(const char* what, const char* subject);

} // namespace kiv
