// Replacing an archive: the temporary archive, the backup, copying entries
// unchanged, the end mark and the final permissions.
//
// A rewriting command (add, delete) opens the old archive with
// open_archive_to_rewrite (which locks it), names the new one with
// name_new_archive and does its work through an ArchiveRewrite (below).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <utility>

#include "commands/output_path.h"
#include "format/archive_open.h"
#include "format/header.h"

namespace kiv {

// Ends with a fatal error when archive_name exists and is not a regular
// file (a device, FIFO, socket or directory is never replaced); "-" and a
// missing archive pass. Called before the archive is opened.
void refuse_unreplaceable_archive(const ArchiveNames& names);

// The exclusive advisory lock (flock) that one rewrite of an archive holds
// from the moment the old archive is opened until the new one stands in its
// place, so that two runs on one archive take turns: the second waits, then
// works on the first one's result. The lock is held on the archive's own
// file; while no archive exists, on the directory that is to hold it. Where
// the file system has no such locks the rewrite goes on without one.
class ArchiveLock {
  public:
    ArchiveLock() = default;
    explicit ArchiveLock(Descriptor fd) : fd_(std::move(fd)) {}
    bool held() const { return fd_.valid(); }

  private:
    Descriptor fd_; // closing it lets the lock go
};

// The old archive of a rewrite, opened by open_old_archive, and the lock.
struct LockedArchive {
    OwnedStream stream; // null when there is no old archive
    ArchiveLock lock;
    int error = 0; // why `stream` is null, as open_old_archive gives it
};

// Opens the archive to be rewritten (open_old_archive) and locks it: the
// opened file is locked, then its name is checked to still lead to that
// file; a file replaced meanwhile (by a run that held the lock) is opened
// again. The archive's mode and group are then those of the locked file.
// When no archive exists and `lock_missing` is set, the directory that will
// hold it is locked and the name looked up once more. Standard output and
// noexec runs take no lock.
LockedArchive open_archive_to_rewrite(ArchiveNames& names, bool noexec, bool lock_missing);

// Sets names.new_archive_name (before the rewrite starts). A self-extracting old archive
// (`old_archive` open, null when there is none) has its program part skipped and is rewritten as a
// plain archive named with ".lzh"; any other keeps archive_name.
void name_new_archive(ArchiveNames& names, std::FILE* old_archive);

// Where the temporary archive is made: in `extract_directory` (the option w)
// when not null, otherwise in the directory of archive_name, so that putting
// it in place is a rename within one file system. '/'-ended, or "" for the
// current directory.
std::string temporary_archive_directory(const ArchiveNames& names, const char* extract_directory);

enum class TemporaryKind {
    nameless_where_possible, // O_TMPFILE where the file system has it
    named,                   // always by mkstemp
};

// One rewrite of an archive: owns the temporary archive (its stream and,
// while it has one, its name), the backup it makes and the copy of the new
// archive it makes across file systems, and mirrors each of them into the
// clean-up registry for the interrupt handler and the fatal path. A rewrite
// that ends without commit() or abandon() (a fatal error unwinding past it)
// undoes what it did: the temporary archive goes, the old archive stays.
// Not used in noexec mode, where no file is made.
//
//   ArchiveRewrite rewrite(names, extract_directory);
//   ... copy_old_one / write new entries into rewrite.stream() ...
//   const long size = rewrite.finish();   // end mark, flush, fsync
//   rewrite.make_backup();                // only when there was an old archive
//   report_archive_name_if_different(names, quiet);
//   rewrite.commit(size);                 // owner and mode, then the rename
class ArchiveRewrite {
  public:
    // Creates the temporary archive (mode 0600) in temporary_archive_directory,
    // open for writing and reading back, and installs the interrupt handler.
    // Failure is fatal.
    ArchiveRewrite(ArchiveNames& names, const char* extract_directory,
                   TemporaryKind kind = TemporaryKind::nameless_where_possible);
    ArchiveRewrite(const ArchiveRewrite&) = delete;
    ArchiveRewrite& operator=(const ArchiveRewrite&) = delete;
    ~ArchiveRewrite();

    std::FILE* stream() const { return stream_; }
    // The temporary archive's name; empty while it has none.
    const std::string& temporary_name() const { return temporary_name_; }
    // The identity of the temporary archive (which becomes the new archive).
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // Writes the end mark, flushes and fsyncs the temporary archive and
    // returns its size. Write failures are fatal.
    long finish();
    // Makes the backup of the old archive under the backup name: a second
    // (hard) link to it, or else a copy made under a fresh name and renamed
    // there. Nothing that may be the archive is ever truncated or written.
    void make_backup();
    // Gives the temporary archive the old archive's mode and group (a new
    // one the mode of the creation mask and the group of the current
    // directory), by descriptor, then renames it to new_archive_name (or
    // copies it beside it first and renames the copy, or copies it to
    // standard output for "-"). Failures to put it in place are fatal.
    void commit(long size);
    // commit() by a copy: into a second temporary file beside the archive,
    // renamed into place (what commit() does across file systems), or to
    // standard output for "-".
    void commit_by_copy(long size);
    // Removes the temporary archive: whatever stands under the backup name
    // stays there. For a rewrite that ends without a new archive (delete
    // leaving nothing, add with no operand left).
    void abandon();

  private:
    void apply_archive_mode(int fd) const;
    void close_stream();
    void discard_temporary();
    void drop_old_archive_name() const;
    void forget_everything();

    ArchiveNames& names_;
    std::FILE* stream_ = nullptr;
    std::string temporary_name_;
    std::string copy_name_;
    std::string backup_name_;
    bool backup_made_ = false;
    bool done_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The name of the backup of `archive_name` (".bak" for its extension).
std::string backup_name_of(const char* archive_name);

void modify_filename_extention(char* buffer, const char* extension);
// `buffer` holds 1024 bytes; a name that would not fit is fatal.
void build_backup_name(char* buffer, const char* name);
void build_standard_archive_name(char* buffer, const char* name);
void report_archive_name_if_different(const ArchiveNames& names, bool quiet);
void write_archive_tail(std::FILE* stream);
void copy_old_one(std::FILE* old_archive, std::FILE* new_archive, const EntryHeader* header);

} // namespace kiv
