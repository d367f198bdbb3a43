// Add (a), update (u), move (m) and reconstruct (c).
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "commands/add_plan.h"
#include "commands/compress_ahead.h"
#include "commands/encode_driver.h"
#include "commands/gather.h"
#include "commands/source_file.h"
#include "common/messages.h"
#include "common/run_status.h"
#include "common/settings.h"
#include "common/work_pool.h"
#include "format/archive_open.h"
#include "format/header.h"

namespace kiv {

// What move (m, d) may remove, by path: every file, link and directory
// the walk met, with its status as it was read and whether its data went
// into the archive whole. Paths refused or left out are recorded as not
// archived; a path never met (say, a file made in a directory while it was
// being archived) has no record. Only a recorded, archived path that is
// unchanged since it was read is removed.
struct MoveCandidate {
    bool archived = false;
    struct stat as_read {};
};

// One run of an adding command: its settings, whether it goes quietly (the
// option q, or a new archive written to standard output that is no
// terminal), and what it has done so far.
struct AddRun {
    AddRun(const Settings& run_settings, bool run_quiet)
        : settings(run_settings), quiet(run_quiet), terminal(!run_quiet && is_terminal(stdout)),
          encoder({run_settings.compress_method, run_quiet, run_settings.quiet_mode,
                   run_settings.text_mode, run_settings.euc_mode}) {}
    const Settings& settings;
    bool quiet;
    // Whether standard output is a terminal, asked once for the run's
    // progress lines.
    bool terminal;
    // Paths (entry paths: a link's name without its "|target") of the
    // entries written so far. An old entry of one of these paths that the
    // merge meets only later (the old archive is in walk order, where "dir/"
    // precedes "dir.c", not in name order; or a second old entry of a link)
    // has been replaced and is dropped instead of being copied, so an archive
    // never ends up with a stale second entry extracted over the new one.
    // Kept only while merging with an old archive.
    std::set<std::string> added_names;
    bool merging = true;
    std::map<std::string, MoveCandidate> move_candidates;
    // Whether everything named was handled (see RunStatus).
    RunStatus status;
    void note_failure() { status.note_failure(); }
    // The run's encoder: its method is settled by the first file.
    EncodeDriver encoder;
    // The names of the archive being written; set by cmd_add.
    const ArchiveNames* names = nullptr;
    // What directory listings leave out (the archive, the temporary
    // archive), and the old archive's backup name once it has one.
    LeftOut left_out;
    std::string backup_name;
    // The one plan of the walk: every name looked at once, each directory
    // listed once, in the order of the archive.
    std::unique_ptr<AddPlanner> planner;
    // How move's removal reaches the files it removes: by descriptor, links
    // followed only in the first `typed_length` bytes of a name (the operand
    // it comes from); `member_depth` is 0 while it is at an operand itself.
    SourceWalker sources;
    std::size_t typed_length = 0;
    int member_depth = 0;
    bool names_from_archive = false; // u without operands
    // With more than one thread: the one pool of the run's bytes work (the
    // small files packed ahead in batches, the segments of a large file),
    // the files compressed ahead on it, and the walk's name of the file
    // add_one is given (the name they go by) and whether it was offered to
    // the workers.
    std::unique_ptr<WorkPool> pool;
    std::unique_ptr<CompressAhead> ahead;
    const char* walk_name = nullptr;
    bool walk_ahead = false;
    // Whether the notice that a name is stored without its leading "/" or
    // "../" has been given (once a run).
    bool told_of_cut_names = false;
};

// The run of `settings` for the new archive `archive_name`.
AddRun add_run_for(const Settings& settings, const char* archive_name);
// The file list is the run's own: cleaning and the update search change it.
// Returns the exit status of the run (see RunStatus).
int cmd_add(const Settings& settings, ArchiveNames& names, std::vector<std::string> files);
// The plan of the walk over `files` (sorted and cleaned; they must stay
// valid while the run walks them).
void plan_add(AddRun& run, std::span<const std::string> files);
// Merges one planned item into the new archive; returns where the walk of
// the old archive stands: `old_archive`, or null once its end was reached
// (the stream stays open for its owner to close). A name that cannot be
// added is reported and noted in `run`.
std::FILE* append_item(const AddItem& item, std::FILE* old_archive, std::FILE* new_archive,
                       AddRun& run);
// append_item for every item of the run's plan, in order.
std::FILE* append_planned(std::FILE* old_archive, std::FILE* new_archive, AddRun& run);
void add_one(std::FILE* file, std::FILE* new_archive, EntryHeader* header, AddRun& run);
// With more than one thread, the run's pool and, when it compresses, the
// files of the run's plan packed ahead on it (an update, with `old_archive`,
// packs only files newer than their entries); with one thread nothing:
// every job then runs on the command's thread.
void start_run_workers(AddRun& run, std::FILE* old_archive);
// The names of the old archive's files and directories that exist here,
// each entry name mapped as extraction maps it; `old_archive` is left where
// it stood.
std::vector<std::string> find_update_files(std::FILE* old_archive, bool ignore_directory,
                                           bool noconvertcase);
int strcmp_filename(const char* a, const char* b);
// Move's clean-up; a file kept is reported and noted in `run`.
void remove_files(std::span<const std::string> names, AddRun& run);
void remove_one(const char* name, AddRun& run);

} // namespace kiv
