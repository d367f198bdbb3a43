// The clean-up registry: what an interrupt or a fatal error must undo.
//
// This is the only process-wide mutable state of kiv. It describes work that
// is half done while a command runs: the temporary archive while it has a
// name (and the second temporary file used when the new archive is copied
// across file systems), the backup link made beside the old archive, and the
// output files being extracted (each one's parent directory descriptor and
// last component, so that removing it never looks the path up again: one for
// the entry being extracted, and a fixed table for entries that workers
// decode ahead). The commands raise a flag only once the thing it describes
// exists and drop it before the thing goes away, with the signals blocked in
// between. The signal handler `interrupt` runs on the thread it interrupts
// and uses only async-signal-safe calls (write, unlink, unlinkat, rename,
// signal, sigprocmask, kill) on the fixed buffers and sig_atomic_t flags held
// here: no allocation, no stdio. It is installed for SIGINT, SIGHUP,
// SIGTERM and SIGXFSZ (with the message "Interrupted") and for SIGPIPE
// (silently) while anything is registered, and ends the process by the
// signal it caught. `undo_for_fatal_error` does the same work for the archive
// on the fatal path; the temporary archive's stream is closed by its owner
// (the rewrite), which a nameless temporary archive goes with.
#pragma once

#include <csignal>
#include <cstdio>

#include <signal.h>

namespace kiv {

constexpr std::size_t CLEANUP_NAME_SIZE = 1024;
// Output files an extraction may have open at once besides the one above,
// when workers decode several entries at a time.
constexpr std::size_t CLEANUP_AHEAD_FILES = 512;

// One output file being written ahead: free while `directory` is -1.
struct AheadFile {
    volatile std::sig_atomic_t directory = -1;
    char name[256] = {};
    char shown[CLEANUP_NAME_SIZE] = {}; // the path as messages show it
};

struct CleanupRegistry {
    // The temporary archive exists (its stream is its rewrite's own): under
    // `temporary_name` when it has a name (empty while it is nameless, when
    // closing it or the end of the process removes it).
    volatile std::sig_atomic_t remove_temporary_at_error = 0;
    // A backup of the old archive has been made: with `backup_is_link` it is
    // a second name of the archive, which still stands under its own name,
    // and undoing it removes that name; without, the old archive stands only
    // under `backup_archive_name` and undoing it renames it back.
    volatile std::sig_atomic_t recover_archive_when_interrupt = 0;
    volatile std::sig_atomic_t backup_is_link = 0;
    // An output file is open for an entry: remove `extracting_name` in the
    // directory `extracting_directory` (or `writting_filename` when no
    // descriptor is registered).
    volatile std::sig_atomic_t remove_extracting_file_when_interrupt = 0;
    volatile std::sig_atomic_t extracting_directory = -1;
    char extracting_name[256] = {};
    char* writting_filename = nullptr;
    char temporary_name[CLEANUP_NAME_SIZE] = {};
    // The copy of the new archive made beside the archive; empty when none.
    char copy_name[CLEANUP_NAME_SIZE] = {};
    char backup_archive_name[CLEANUP_NAME_SIZE] = {};
    // The archive's own name, for putting the backup back; copied in when
    // the backup is registered.
    char archive_name[CLEANUP_NAME_SIZE] = {};
    // Output files made for entries that workers decode, each removed by the
    // handler like the one above.
    AheadFile ahead_files[CLEANUP_AHEAD_FILES];
};

inline CleanupRegistry cleanup_registry;

// The names the commands use for the registry's members.
inline volatile std::sig_atomic_t& remove_extracting_file_when_interrupt =
    cleanup_registry.remove_extracting_file_when_interrupt;
inline char*& writting_filename = cleanup_registry.writting_filename;

// Empties the registry (program start, and between unit tests).
void reset_cleanup_registry();

// The handler; see the paragraph above.
void interrupt(int signal_number);

// Routes every clean-up signal to `interrupt`, gives them their default
// action back, or ignores them.
void install_interrupt_handler();
void default_interrupt_handling();
void ignore_interrupts();
// Holds the clean-up signals back (delivered on release) while a file comes
// into existence and its flag is raised, or goes away and its flag drops.
sigset_t block_interrupts();
void release_interrupts(const sigset_t& previous);

// Undoes what the registry holds after a fatal error: removes the named
// temporary archive and its copy and undoes the backup; a second call finds
// nothing left to do. A half-written
// output file is kept, as it always was after a fatal error.
void undo_for_fatal_error();

} // namespace kiv
