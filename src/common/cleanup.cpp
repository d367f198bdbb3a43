#include "common/cleanup.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "common/messages.h"

namespace kiv {

namespace {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGXFSZ};

void remove_archive_files() {
    if (cleanup_registry.temporary_name[0] != '\0') unlink(cleanup_registry.temporary_name);
    if (cleanup_registry.copy_name[0] != '\0') unlink(cleanup_registry.copy_name);
}

void undo_backup() {
    if (!cleanup_registry.recover_archive_when_interrupt) return;
    if (cleanup_registry.backup_is_link)
        unlink(cleanup_registry.backup_archive_name);
    else if (cleanup_registry.archive_name[0] != '\0')
        rename(cleanup_registry.backup_archive_name, cleanup_registry.archive_name);
    cleanup_registry.recover_archive_when_interrupt = 0;
}

// The path messages show for the registered output file.
const char* extracting_file_shown() {
    if (cleanup_registry.extracting_shown[0] != '\0') return cleanup_registry.extracting_shown;
    if (cleanup_registry.writting_filename != nullptr) return cleanup_registry.writting_filename;
    return cleanup_registry.extracting_name;
}

// Removes the registered output file, if any; async-signal-safe.
void remove_extracting_file() {
    if (!cleanup_registry.remove_extracting_file_when_interrupt) return;
    if (cleanup_registry.extracting_directory >= 0)
        unlinkat(cleanup_registry.extracting_directory, cleanup_registry.extracting_name, 0);
    else if (cleanup_registry.writting_filename != nullptr)
        unlink(cleanup_registry.writting_filename);
}

} // namespace

void reset_cleanup_registry() {
    cleanup_registry.remove_temporary_at_error = 0;
    cleanup_registry.recover_archive_when_interrupt = 0;
    cleanup_registry.backup_is_link = 0;
    cleanup_registry.remove_extracting_file_when_interrupt = 0;
    cleanup_registry.extracting_directory = -1;
    cleanup_registry.extracting_name[0] = '\0';
    cleanup_registry.extracting_shown[0] = '\0';
    cleanup_registry.writting_filename = nullptr;
    cleanup_registry.temporary_name[0] = '\0';
    cleanup_registry.copy_name[0] = '\0';
    cleanup_registry.backup_archive_name[0] = '\0';
    cleanup_registry.archive_name[0] = '\0';
    for (AheadFile& file : cleanup_registry.ahead_files) {
        file.directory = -1;
        file.owned = 0;
        file.name[0] = '\0';
        file.shown[0] = '\0';
    }
}

void interrupt(int signal_number) {
    // A closed pipe is no news to the user; the other signals are.
    if (signal_number != SIGPIPE) signal_safe_message("Interrupted\n", "");
    remove_archive_files();
    undo_backup();
    if (cleanup_registry.remove_extracting_file_when_interrupt)
        signal_safe_message("Removing", extracting_file_shown());
    remove_extracting_file();
    for (AheadFile& file : cleanup_registry.ahead_files) {
        if (file.directory < 0) continue;
        signal_safe_message("Removing", file.shown);
        unlinkat(file.directory, file.name, 0);
    }
    default_interrupt_handling();
    kill(getpid(), signal_number);
    // The signal is blocked while its own handler runs; let the re-raised one
    // through now so the process ends here rather than on return.
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, signal_number);
    sigprocmask(SIG_UNBLOCK, &pending, nullptr);
}

void install_interrupt_handler() {
    for (int signal_number : CLEANUP_SIGNALS) std::signal(signal_number, interrupt);
}

void default_interrupt_handling() {
    for (int signal_number : CLEANUP_SIGNALS) std::signal(signal_number, SIG_DFL);
}

void ignore_interrupts() {
    for (int signal_number : CLEANUP_SIGNALS) std::signal(signal_number, SIG_IGN);
}

sigset_t block_interrupts() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : CLEANUP_SIGNALS) sigaddset(&signals, signal_number);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &signals, &previous);
    return previous;
}

void release_interrupts(const sigset_t& previous) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void undo_for_fatal_error() {
    const sigset_t previous = block_interrupts();
    if (cleanup_registry.remove_temporary_at_error) {
        remove_archive_files();
        cleanup_registry.temporary_name[0] = '\0';
        cleanup_registry.copy_name[0] = '\0';
        cleanup_registry.remove_temporary_at_error = 0;
    }
    // A failure while the new archive is being put in place leaves the old
    // archive where it was: the backup made for it is undone as after an
    // interrupt.
    undo_backup();
    // A file whose writing a fatal error cut short is removed, as after an
    // interrupt: a partial file with a fresh time would pass for a whole one.
    if (cleanup_registry.remove_extracting_file_when_interrupt) {
        message("Removing", extracting_file_shown(), 0);
        remove_extracting_file();
        if (cleanup_registry.extracting_directory >= 0)
            close(cleanup_registry.extracting_directory);
        cleanup_registry.remove_extracting_file_when_interrupt = 0;
        cleanup_registry.extracting_directory = -1;
    }
    for (AheadFile& file : cleanup_registry.ahead_files) {
        if (file.directory < 0) continue;
        message("Removing", file.shown, 0);
        unlinkat(file.directory, file.name, 0);
        if (file.owned) close(file.directory);
        file.owned = 0;
        file.directory = -1;
    }
    release_interrupts(previous);
}

} // namespace kiv
