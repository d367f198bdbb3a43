// Finding and opening the archive named on the command line, including one
// hidden behind an MS-DOS self-extracting program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/types.h>

#include "common/result.h"

namespace kiv {

// The names of the archive one command works on, owned by the command's run
// and made from the archive operand. Not copyable: the names point into it.
struct ArchiveNames {
    ArchiveNames() = default;
    explicit ArchiveNames(char* operand) : archive_name(operand) {}
    ArchiveNames(const ArchiveNames&) = delete;
    ArchiveNames& operator=(const ArchiveNames&) = delete;

    // The operand; open_old_archive may replace it by the name with the
    // suffix it found (in `expanded_archive_name`).
    char* archive_name = nullptr;
    char expanded_archive_name[1024] = {};
    // Mode and group of the archive as opened; gid -1 when it could not be
    // (signed so that the test for "no old archive" is a plain
    // `archive_file_gid < 0`).
    mode_t archive_file_mode = 0;
    std::int64_t archive_file_gid = -1;
    // The name the new archive gets: archive_name itself, or
    // new_archive_name_buffer for a self-extracting archive; "-" is standard
    // output.
    char new_archive_name_buffer[1024] = {};
    char* new_archive_name = nullptr;
};

// Owns an open stream: closes it when it goes out of scope, also when a fatal
// error unwinds past it. Standard input is never closed.
struct StreamCloser {
    void operator()(std::FILE* stream) const {
        if (stream != stdin) std::fclose(stream);
    }
};
using OwnedStream = std::unique_ptr<std::FILE, StreamCloser>;

// The archive named by `names`, open for reading (standard input for "-"
// when `reads_standard_input`: the commands that only read the archive), or
// null with the reason for the name as given: the failing call's errno,
// EISDIR for a directory, or 0 when that name stands for a FIFO, a device or
// a socket, or is "-" where standard input cannot serve.
SystemResult<OwnedStream> open_old_archive(ArchiveNames& names, bool reads_standard_input);
// The fatal error for an archive that open_old_archive could not open
// (`reason` as it gave it): the archive name with the system's reason, or
// ": not a regular file".
[[noreturn]] void fatal_archive_open_failure(const char* archive_name, int reason);
// The words for a failure of open_old_archive without a system reason
// (`reason` 0): "not a regular file" for a name that stands for something
// else, "" otherwise.
const char* archive_open_failure_reason(const char* archive_name, int reason);
std::FILE* xfopen(const char* name, const char* mode);
int archive_is_msdos_sfx1(const char* name);
int skip_msdos_sfx1_code(std::FILE* stream);

// Passes over `length` bytes of an entry's data: by seeking when the stream
// is `seekable`, else by reading them (a pipe). Reading past the end is no
// failure: the next header read then finds the end. False, with the seek's
// errno, when a seek failed.
SystemResult<> skip_entry_data(std::FILE* stream, std::uint32_t length, bool seekable = true);

} // namespace kiv
