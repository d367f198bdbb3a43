#include "common/messages.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

#include "common/options.h"

namespace kiv {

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
    throw_fatal(subject);
}

void undo_at_fatal() {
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
}

int report_fatal(const FatalError& fatal) {
    errno = fatal.saved_errno;
    message_1("Fatal error:", "", fatal.subject.c_str());
    undo_at_fatal();
    return fatal.status;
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
