#include "common/messages.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include <signal.h>
#include <unistd.h>

#include "common/cleanup.h"
#include "common/options.h"

namespace kiv {

void (*fatal_exit_hook)(int status) = nullptr;

void message_1(const char* kind, const char* what, const char* subject) {
    // The prefix is printed first; printing it must not disturb the errno that
    // perror is to explain.
    const int saved_errno = errno;
    std::fprintf(stderr, "Kiv: %s%s ", kind, what);
    std::fflush(stderr);
    errno = saved_errno;
    if (saved_errno == 0) {
        std::fprintf(stderr, "%s\n", subject);
    } else {
        std::perror(subject);
    }
}

void message(const char* what, const char* subject) {
    message_1("", what, subject);
}

void warning(const char* what, const char* subject) {
    message_1("Warning: ", what, subject);
}

void error(const char* what, const char* subject) {
    message_1("Error: ", what, subject);
}

void fatal_error(const char* subject) {
    message_1("Fatal error:", "", subject);
    undo_for_fatal_error();
    if (fatal_exit_hook != nullptr) fatal_exit_hook(1);
    std::exit(1);
}

// A zero-byte request is served as one byte: the C library may answer a
// zero-byte request with null, which is no shortage of memory.
void* xmalloc(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) fatal_error("Not enough memory");
    return block;
}

void* xrealloc(void* block, std::size_t size) {
    void* resized = std::realloc(block, size == 0 ? 1 : size);
    if (resized == nullptr) fatal_error("Not enough memory");
    return resized;
}

void signal_safe_message(const char* what, const char* subject) {
    // The same lines as message(), built without allocation or stdio.
    std::array<char, 2 * CLEANUP_NAME_SIZE> line{};
    std::size_t length = 0;
    for (const char* part : {"Kiv: ", what, " ", subject, "\n"})
        for (const char* p = part; *p != '\0' && length < line.size(); ++p) line[length++] = *p;
    const int saved_errno = errno;
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), length);
    errno = saved_errno;
}

} // namespace kiv
