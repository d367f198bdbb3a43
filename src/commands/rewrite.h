// Replacing an archive: the temporary archive, the backup, copying entries
// unchanged, the end mark and the final permissions.
//
// A rewriting command (add, delete) runs this sequence:
//   name_new_archive(names, old_archive);       // skips a self-extracting prefix
//   stream = build_temporary_file(names, extract_directory); // nameless where possible
//   ... copy_old_one / write new entries ...
//   size = finish_temporary_archive(stream);   // end mark, flush, fsync
//   build_backup_file(names, noexec);           // only when there was an old archive
//   report_archive_name_if_different(names, quiet);
//   put_new_archive_in_place(names, size, noexec); // rename or copy, then the mode
// In noexec mode no temporary archive exists: skip the two calls that take
// the stream or the size (build_backup_file only makes the name then).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "format/archive_open.h"
#include "format/header.h"

namespace kiv {

// Ends with a fatal error when archive_name exists and is not a regular
// file (a device, FIFO, socket or directory is never replaced); "-" and a
// missing archive pass. Called before the archive is opened.
void refuse_unreplaceable_archive(const ArchiveNames& names);

// Sets names.new_archive_name (before build_temporary_file). A self-extracting old archive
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
    named,                   // always by mkstemp, under temporary_name
};

// Creates the temporary archive (mode 0600) in temporary_archive_directory,
// open for writing and reading back. A nameless one leaves temporary_name
// empty; a named one is registered under it. Raises
// remove_temporary_at_error, sets temporary_fp and installs the interrupt
// handler. Failure is fatal.
std::FILE* build_temporary_file(const ArchiveNames& names, const char* extract_directory,
                                TemporaryKind kind = TemporaryKind::nameless_where_possible);
void modify_filename_extention(char* buffer, const char* extension);
// `buffer` holds 1024 bytes; a name that would not fit is fatal.
void build_backup_name(char* buffer, const char* name);
void build_standard_archive_name(char* buffer, const char* name);
void build_backup_file(const ArchiveNames& names, bool noexec);
void report_archive_name_if_different(const ArchiveNames& names, bool quiet);
void write_archive_tail(std::FILE* stream);
void copy_old_one(std::FILE* old_archive, std::FILE* new_archive, const EntryHeader* header);
void temporary_to_new_archive_file(const ArchiveNames& names, long size);
void set_archive_file_mode(ArchiveNames& names);

// Writes the end mark, flushes and fsyncs the temporary archive and returns
// its size. The stream stays open (temporary_fp) until the archive is put in
// place or removed. Write failures are fatal.
long finish_temporary_archive(std::FILE* stream);
// Removes the temporary archive (closing it if still open) and drops the
// clean-up flags: whatever stands under the backup name stays there. For a
// rewrite that ends without a new archive (delete leaving nothing, add with
// no operand left).
void remove_temporary_archive(const ArchiveNames& names);
// Unless in noexec mode: renames the temporary archive to new_archive_name
// (or copies it there, or to standard output for "-"), drops the clean-up
// flags and applies set_archive_file_mode (not for standard output).
void put_new_archive_in_place(ArchiveNames& names, long size, bool noexec);

} // namespace kiv
