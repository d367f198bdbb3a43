#include "common/messages.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "common/cleanup.h"

namespace kiv {

namespace {

bool is_control_byte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

} // namespace

bool is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

std::string shown_name(std::FILE* stream, std::string_view name) {
    return shown_name(is_terminal(stream), name);
}

std::string shown_name(bool terminal, std::string_view name) {
    std::string shown(name);
    if (terminal)
        for (char& c : shown)
            if (is_control_byte(static_cast<unsigned char>(c))) c = '?';
    return shown;
}

// Byte by byte and without allocating. (The interrupt handler does not print
// through here: it writes its lines with signal_safe_message.)
void put_name(std::FILE* stream, std::string_view name) {
    const bool terminal = is_terminal(stream);
    for (const char c : name)
        std::putc(terminal && is_control_byte(static_cast<unsigned char>(c)) ? '?' : c, stream);
}

void message_1(const char* kind, const char* what, const char* subject, int reason) {
    std::string_view text = subject;
    const bool final_newline = !text.empty() && text.back() == '\n';
    if (final_newline) text.remove_suffix(1);
    // Lines waiting on standard output come first, so that a log of both
    // keeps their order.
    std::fflush(stdout);
    std::fprintf(stderr, "Kiv: %s%s ", kind, what);
    put_name(stderr, text);
    if (final_newline) std::putc('\n', stderr);
    if (reason == 0) {
        std::putc('\n', stderr);
        return;
    }
    // As perror(subject) would: ": " and the reason, no ": " for no subject.
    if (subject[0] != '\0') std::fputs(": ", stderr);
    std::fputs(std::strerror(reason), stderr);
    std::putc('\n', stderr);
}

void overlong_code_note(unsigned count) {
    for (unsigned i = 0; i < count; ++i) std::fputs("17", stderr);
}

void message(const char* what, const char* subject, int reason) {
    message_1("", what, subject, reason);
}

void warning(const char* what, const char* subject, int reason) {
    message_1("Warning: ", what, subject, reason);
}

void error(const char* what, const char* subject, int reason) {
    message_1("Error: ", what, subject, reason);
}

void fatal_error(const char* subject, int reason) {
    throw_fatal(subject, reason);
}

void undo_at_fatal() {
    undo_for_fatal_error();
}

int report_fatal(const FatalError& fatal) {
    message_1("Fatal error:", "", fatal.subject.c_str(), fatal.saved_errno);
    undo_at_fatal();
    return fatal.status;
}

// A zero-byte request is served as one byte: the C library may answer a
// zero-byte request with null, which is no shortage of memory.
void* xmalloc(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) fatal_error("Not enough memory", errno);
    return block;
}

void* xrealloc(void* block, std::size_t size) {
    void* resized = std::realloc(block, size == 0 ? 1 : size);
    if (resized == nullptr) fatal_error("Not enough memory", errno);
    return resized;
}

void signal_safe_message(const char* what, const char* subject) {
    // The same lines as message(), built without allocation or stdio.
    std::array<char, 2 * CLEANUP_NAME_SIZE> line{};
    std::size_t length = 0;
    for (const char* part : {"Kiv: ", what, " ", subject, "\n"})
        for (const char* p = part; *p != '\0' && length < line.size(); ++p) line[length++] = *p;
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), length);
}

} // namespace kiv
