// Finding the archive file by its name and suffixes, and finding the first
// entry behind an MS-DOS self-extracting program.
#include "format/archive_open.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "format/header.h"

namespace kiv {

namespace {

// Suffixes that name an archive exactly: no other suffix is tried.
constexpr char exact_suffixes[][5] = {".LZH", ".LZS", ".COM", ".EXE", ".X", ".BAK"};
// Suffixes tried in turn after the plain name.
constexpr char tried_suffixes[][5] = {".lzh", ".lzs"};

constexpr std::size_t sfx_scan_size = 65536;
// Smallest number of bytes from a candidate offset that hold the fields the
// scan inspects (the level byte is at offset 20).
constexpr std::size_t sfx_candidate_span = 26;

bool ends_with_ignoring_case(const char* name, std::size_t length, const char* suffix) {
    std::size_t suffix_length = std::strlen(suffix);
    return length >= suffix_length && strucmp(name + length - suffix_length, suffix) == 0;
}

// A level-0 or level-2 header start at p (at least sfx_candidate_span bytes
// are readable, `available` in all).
bool looks_like_header(const unsigned char* p, std::size_t available) {
    if (p[2] != '-' || (p[3] != 'q' && p[3] != 'l') || p[6] != '-') return false;
    if (p[20] == 0) {
        std::size_t s = p[0];
        return s > 20 && s + 2 <= available && calc_sum(p + 2, static_cast<int>(s)) == p[1];
    }
    return p[20] == 2 && p[0] > 23 && p[19] == 0x20;
}

} // namespace

namespace {

// `name` opened when it is a regular file (its mode and group then go to
// `names`); otherwise null with the reason: the failing call's errno, EISDIR
// for a directory, 0 for any other kind of file.
SystemResult<OwnedStream> open_regular_file(ArchiveNames& names, const char* name) {
    struct stat status;
    names.archive_file_gid = -1;
    if (stat(name, &status) != 0) return {nullptr, errno};
    if (S_ISDIR(status.st_mode)) return {nullptr, EISDIR};
    if (!S_ISREG(status.st_mode)) return {nullptr, 0};
    OwnedStream stream(std::fopen(name, "r"));
    if (stream == nullptr) return {nullptr, errno};
    names.archive_file_mode = status.st_mode;
    names.archive_file_gid = status.st_gid;
    return {std::move(stream), 0};
}

} // namespace

const char* archive_open_failure_reason(const char* archive_name, int reason) {
    return reason == 0 && std::strcmp(archive_name, "-") != 0 ? "not a regular file" : "";
}

void fatal_archive_open_failure(const char* archive_name, int reason) {
    std::string subject = archive_name;
    const char* words = archive_open_failure_reason(archive_name, reason);
    if (words[0] != '\0') subject = subject + ": " + words;
    fatal_error(subject.c_str(), reason);
}

SystemResult<OwnedStream> open_old_archive(ArchiveNames& names, bool reads_standard_input) {
    char*& archive_name = names.archive_name;
    char(&expanded_archive_name)[1024] = names.expanded_archive_name;
    if (std::strcmp(archive_name, "-") == 0) {
        if (reads_standard_input) return {OwnedStream(stdin), 0};
        return {nullptr, 0};
    }

    const char* dot = std::strrchr(archive_name, '.');
    if (dot != nullptr)
        for (const char* suffix : exact_suffixes)
            if (strucmp(dot, suffix) == 0) return open_regular_file(names, archive_name);

    // The reason given is the one of the name as typed.
    SystemResult<OwnedStream> plain = open_regular_file(names, archive_name);
    if (plain.value != nullptr) return plain;
    for (const char* suffix : tried_suffixes) {
        int length = std::snprintf(expanded_archive_name, sizeof expanded_archive_name, "%s%s",
                                   archive_name, suffix);
        // A name that does not fit is not tried rather than tried cut.
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof expanded_archive_name)
            continue;
        SystemResult<OwnedStream> suffixed = open_regular_file(names, expanded_archive_name);
        if (suffixed.value != nullptr) {
            archive_name = expanded_archive_name;
            return suffixed;
        }
    }
    return plain;
}

std::FILE* xfopen(const char* name, const char* mode) {
    std::FILE* stream = std::fopen(name, mode);
    if (stream == nullptr) fatal_error(name, errno);
    return stream;
}

int archive_is_msdos_sfx1(const char* name) {
    std::size_t length = std::strlen(name);
    if (length > 3 && (ends_with_ignoring_case(name, length, ".COM") ||
                       ends_with_ignoring_case(name, length, ".EXE")))
        return 1;
    if (length > 1 && ends_with_ignoring_case(name, length, ".X")) return 1;
    return 0;
}

SystemResult<> skip_entry_data(std::FILE* stream, std::uint32_t length, bool seekable) {
    if (seekable && std::fseek(stream, static_cast<long>(length), SEEK_CUR) != 0)
        return {false, errno};
    if (seekable) return {true, 0};
    std::array<unsigned char, 4096> buffer;
    while (length > 0) {
        const std::size_t want = std::min<std::size_t>(length, buffer.size());
        const std::size_t got = std::fread(buffer.data(), 1, want, stream);
        length -= static_cast<std::uint32_t>(got);
        if (got < want) break;
    }
    return {true, 0};
}

int skip_msdos_sfx1_code(std::FILE* stream) {
    std::vector<unsigned char> sfx_buffer(sfx_scan_size);
    std::size_t n = std::fread(sfx_buffer.data(), 1, sfx_scan_size, stream);
    if (n >= sfx_candidate_span)
        for (std::size_t k = 0; k + sfx_candidate_span <= n; ++k)
            if (looks_like_header(sfx_buffer.data() + k, n - k)) {
                std::fseek(stream, -static_cast<long>(n - k), SEEK_CUR);
                return 1;
            }
    std::fseek(stream, -static_cast<long>(n), SEEK_CUR);
    return 0;
}

} // namespace kiv
