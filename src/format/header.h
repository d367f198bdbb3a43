// Entry headers of levels 0, 1 and 2: the in-memory record and reading one
// header from an archive stream. The methods are in format/methods.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <span>
#include <string_view>

#include "format/methods.h"

namespace kiv {

constexpr int METHOD_ID_LENGTH = 5;  // length of a method identifier
constexpr int FILENAME_LENGTH = 256; // name buffer, NUL included
constexpr int HEADER_BUFFER_SIZE = 4096;

struct EntryHeader {
    std::uint16_t header_size;
    char method[METHOD_ID_LENGTH];
    std::int32_t packed_size;
    std::int32_t original_size;
    std::uint32_t stored_stamp;
    std::uint8_t attribute;
    std::uint8_t header_level;
    char name[FILENAME_LENGTH];
    std::uint16_t crc;
    int crc_present;
    std::uint8_t os_id;
    std::uint8_t unix_minor;
    std::time_t unix_stamp;
    std::uint16_t unix_mode;
    std::uint16_t unix_uid;
    std::uint16_t unix_gid;
};

// OS identifiers kiv acts on.
constexpr std::uint8_t UNIX_OS_ID = 'U';
constexpr std::uint8_t MSDOS_OS_ID = 'M';
constexpr std::uint8_t HUMAN68K_OS_ID = 'H';
constexpr std::uint8_t MACOS_OS_ID = 'm';
constexpr std::uint8_t GENERIC_OS_ID = 0;

// Unix mode bits as stored in headers.
constexpr std::uint16_t UNIX_FILE_TYPEMASK = 0170000;
constexpr std::uint16_t UNIX_FILE_REGULAR = 0100000;
constexpr std::uint16_t UNIX_FILE_DIRECTORY = 0040000;
constexpr std::uint16_t UNIX_FILE_SYMLINK = 0120000;

// The path an entry restores: its name without the "|target" that the name
// of a symbolic link carries.
std::string_view stored_path(const EntryHeader& header);

// The bytes the entry occupies in the archive, header and data: header_size
// + 2 + packed_size at levels 0 and 1, header_size + packed_size at level 2.
// Counted wide: a packed size near 2^31 makes a sum that 32 bits cannot hold.
constexpr std::int64_t entry_length(const EntryHeader& header) {
    return std::int64_t{header.header_size} + (header.header_level == 2 ? 0 : 2) +
           std::int64_t{header.packed_size};
}

// What an entry is: by its Unix mode, a "-qzd-" entry without one being a
// directory.
enum class HeaderKind { regular, directory, symlink, unknown };

constexpr HeaderKind header_kind(const EntryHeader& header, int method) {
    const unsigned type = header.unix_mode & UNIX_FILE_TYPEMASK;
    if (type == UNIX_FILE_SYMLINK) return HeaderKind::symlink;
    if (type == UNIX_FILE_REGULAR && method != QZD_METHOD_NUM) return HeaderKind::regular;
    if (type == UNIX_FILE_DIRECTORY || method == QZD_METHOD_NUM) return HeaderKind::directory;
    return HeaderKind::unknown;
}

// The method number of a header's identifier, or -1 when it is unknown.
int method_number_of(const EntryHeader& header);

// What read_header found: a header or the end, and whether the checksum of
// a level-0/1 base header was right.
struct HeaderRead {
    bool found = false;
    bool checksum_ok = true;
    // Bytes taken from memory (the reader of a span only): the header's, or
    // 1 for the end mark.
    std::size_t length = 0;
};

// Reads one header as get_header does and returns whether the checksum was
// right; the warning is printed only when `report`. A malformed header
// throws FatalError with kiv's text.
HeaderRead read_header(std::FILE* stream, EntryHeader* header, bool noconvertcase,
                       bool report = false);

// Reads one header; 1 when one was read (the stream then stands at the
// entry's data), 0 at the end of the archive. Malformed headers are fatal.
// Names written by other systems are folded to lower case unless
// `noconvertcase`. Without `report` a wrong header checksum is not reported
// (for a look ahead over headers that the walk reads, and reports, again).
int get_header(std::FILE* stream, EntryHeader* header, bool noconvertcase, bool report = true);
// The same, reporting a wrong checksum only after `before_report` has run:
// a walk with entries still in flight finishes them first, so the warning
// stands where one entry at a time puts it.
int get_header(std::FILE* stream, EntryHeader* header, bool noconvertcase,
               const std::function<void()>& before_report);
// The same from the archive's bytes in memory, from where a header starts:
// `bytes` holds what a stream standing there would deliver, at least
// HEADER_BUFFER_SIZE bytes or all up to the end of the archive (no header
// takes more). The end mark is `found` false with `length` 1; the end of
// the bytes, `found` false with `length` 0.
HeaderRead read_header(std::span<const unsigned char> bytes, EntryHeader* header,
                       bool noconvertcase, const std::function<void()>& before_report);
// After get_header returned 0: whether it met the end mark (a zero byte)
// rather than the end of the file or a read error. Every archive kiv writes
// ends with the mark; one without it was cut short.
bool stopped_at_end_mark(std::FILE* stream);

void msdos_to_unix_filename(char* name, int len, bool noconvertcase);
void generic_to_unix_filename(char* name, int len, bool noconvertcase);
void macos_to_unix_filename(char* name, int len);
std::time_t generic_to_unix_stamp(std::uint32_t stamp);
void convdelim(char* path, char delim);
int strucmp(const char* a, const char* b);
int my_toupper(int c);
int calc_sum(const unsigned char* p, int n);

} // namespace kiv
