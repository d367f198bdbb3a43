#include "common/messages.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "common/options.h"

namespace kiv {

void (*fatal_exit_hook)(int status) = nullptr;

namespace {

bool is_control_byte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool is_terminal(std::FILE* stream) {
    const int saved_errno = errno;
    const bool terminal = isatty(fileno(stream)) == 1;
    errno = saved_errno;
    return terminal;
}

} // namespace

std::string shown_name(std::FILE* stream, std::string_view name) {
    std::string shown(name);
    if (is_terminal(stream))
        for (char& c : shown)
            if (is_control_byte(static_cast<unsigned char>(c))) c = '?';
    return shown;
}

// Byte by byte and without allocating: the interrupt handler prints through
// here too.
void put_name(std::FILE* stream, std::string_view name) {
    const bool terminal = is_terminal(stream);
    for (const char c : name)
        std::putc(terminal && is_control_byte(static_cast<unsigned char>(c)) ? '?' : c, stream);
}

void message_1(const char* kind, const char* what, const char* subject) {
    // Printing must not disturb the errno whose reason is to be shown.
    const int saved_errno = errno;
    std::string_view text = subject;
    const bool final_newline = !text.empty() && text.back() == '\n';
    if (final_newline) text.remove_suffix(1);
    std::fprintf(stderr, "Kiv: %s%s ", kind, what);
    put_name(stderr, text);
    if (final_newline) std::putc('\n', stderr);
    if (saved_errno == 0) {
        std::putc('\n', stderr);
        return;
    }
    // As perror(subject) would: ": " and the reason, no ": " for no subject.
    if (subject[0] != '\0') std::fputs(": ", stderr);
    std::fflush(stderr);
    errno = saved_errno;
    std::perror(nullptr);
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
    if (remove_temporary_at_error) {
        if (temporary_fp != nullptr) {
            std::fclose(temporary_fp);
            temporary_fp = nullptr;
        }
        std::remove(temporary_name);
        remove_temporary_at_error = 0;
    }
    // A failure while the new archive is being copied into place (a full
    // disk, say) leaves a cut copy under the archive's name: the old archive
    // goes back there, as after an interrupt, rather than stay a backup
    // beside a damaged archive.
    if (recover_archive_when_interrupt) {
        std::rename(backup_archive_name, archive_name);
        recover_archive_when_interrupt = 0;
    }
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

void interrupt(int signal_number) {
    errno = 0;
    message("Interrupted\n", "");
    if (temporary_fp != nullptr) {
        std::fclose(temporary_fp);
        temporary_fp = nullptr;
    }
    std::remove(temporary_name);
    if (recover_archive_when_interrupt) std::rename(backup_archive_name, archive_name);
    if (remove_extracting_file_when_interrupt && writting_filename != nullptr) {
        errno = 0;
        message("Removing", writting_filename);
        std::remove(writting_filename);
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    kill(getpid(), signal_number);
    // The signal is blocked while its own handler runs; let the re-raised one
    // through now so the process ends here rather than on return.
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, signal_number);
    sigprocmask(SIG_UNBLOCK, &pending, nullptr);
}

} // namespace kiv
