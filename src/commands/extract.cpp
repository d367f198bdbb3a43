// Extract (x, e), test (t) and print (p): one walk over the archive and one
// routine per selected entry.
//
// Safety invariants of extraction, on top of the output path rules:
// - every output path is relative to the current or the extraction
//   directory, and a name with a ".." component is refused;
// - nothing is written, made or given attributes through a symbolic link
//   standing in a directory component that comes from the entry's name;
// - an output file is created afresh (O_EXCL | O_NOFOLLOW) after the old one
//   is removed, so a link at its own name is never followed;
// - directory attributes wait until the walk is over, so that a directory
//   stored read-only still receives its members and keeps its stored time.
#include "commands/extract.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "commands/decode_driver.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/patmatch.h"
#include "format/archive_open.h"

namespace kiv {

namespace {

enum class EntryKind { regular, directory, symlink, unknown };

// A directory made for an entry, waiting for its attributes. `name_start` is
// where the entry's own name begins within `path` (after the extraction
// directory), so that the components above it are not examined.
struct PendingDirectory {
    std::string path;
    std::size_t name_start;
    EntryHeader header;
};

// Written by extract_one for every directory entry it made, drained by
// apply_directory_attributes at the end of the walk (or at exit, when a fatal
// error ends the walk early).
std::vector<PendingDirectory> pending_directories;

// The output path of the regular file being written; `writting_filename`
// points into it while the interrupt handler may run.
std::string writing_path;

// Streams held by the walk. A fatal error thrown out of the walk abandons
// them; the next cmd_extract closes them.
std::FILE* walk_archive = nullptr;
std::FILE* walk_spool = nullptr;
std::FILE* walk_output = nullptr;

constexpr const char* overwrite_question = "OverWrite ?(Yes/[No]/All/Skip)";
constexpr const char* overwrite_answers = "YyNnAaSs\n";

void close_stream(std::FILE*& stream) {
    if (stream != nullptr && stream != stdin) std::fclose(stream);
    stream = nullptr;
}

EntryKind kind_of(const EntryHeader& header, int method) {
    const unsigned type = header.unix_mode & UNIX_FILE_TYPEMASK;
    if (type == UNIX_FILE_SYMLINK) return EntryKind::symlink;
    if (type == UNIX_FILE_REGULAR && method != QZD_METHOD_NUM) return EntryKind::regular;
    if (type == UNIX_FILE_DIRECTORY || method == QZD_METHOD_NUM) return EntryKind::directory;
    return EntryKind::unknown;
}

bool carries_unix_attributes(std::uint8_t os_id) {
    return os_id == UNIX_OS_ID || os_id == 'K' || os_id == 'X';
}

// The entry's name made relative: the first three rules of the output path.
std::string relative_name(const EntryHeader& header, bool ignore_directory) {
    const char* name = header.name;
    if (ignore_directory) {
        if (const char* slash = std::strrchr(name, '/')) return std::string(slash + 1);
        return std::string(name);
    }
    if (name[0] == '/') {
        ++name;
        if (header.os_id == 'X' || header.os_id == 'K') {
            // The first component names a device: "/h0/dir/f" is "dir/f".
            const char* slash = std::strchr(name, '/');
            if (slash == nullptr || slash[1] == '\0') return std::string(".");
            name = slash + 1;
        }
    }
    while (*name == '/') ++name;
    return std::string(name);
}

bool has_dotdot_component(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// True when a directory component of `path` at or after `name_start`, up to
// (not including) its last component, is a symbolic link. Trailing '/'s are
// not a component of their own. Components that do not exist end the search:
// nothing below them exists either.
bool passes_through_link(const std::string& path, std::size_t name_start) {
    std::size_t end = path.size();
    while (end > name_start && path[end - 1] == '/') --end;
    for (std::size_t i = name_start; i < end; ++i) {
        if (path[i] != '/' || i == name_start || path[i - 1] == '/') continue;
        struct stat status;
        if (lstat(path.substr(0, i).c_str(), &status) != 0) return false;
        if (S_ISLNK(status.st_mode)) return true;
    }
    return false;
}

bool is_symlink_at(const std::string& path) {
    std::string own = path;
    while (own.size() > 1 && own.back() == '/') own.pop_back();
    struct stat status;
    return lstat(own.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Refuses (with an error naming the path) an entry that would be made through
// a symbolic link in one of its directories.
bool refuse_link_in_path(const std::string& path, std::size_t name_start) {
    if (!passes_through_link(path, name_start)) return false;
    errno = 0;
    error("Refused (symbolic link in path) :", path.c_str());
    return true;
}

// Reads and drops up to `size` bytes; stops early at the end of input.
// Copies up to `size` bytes of an entry's data from a stream that cannot
// seek into an anonymous file, so that a decoder reading any part of them
// leaves the walk exactly at the next header. Null when no file can be made.
std::FILE* spool_entry_data(std::FILE* stream, std::uint32_t size) {
    std::FILE* spool = std::tmpfile();
    if (spool == nullptr) return nullptr;
    std::array<unsigned char, 4096> buffer;
    while (size > 0) {
        const std::size_t want = std::min<std::size_t>(size, buffer.size());
        const std::size_t got = std::fread(buffer.data(), 1, want, stream);
        if (got > 0 && std::fwrite(buffer.data(), 1, got, spool) != got) {
            std::fclose(spool);
            return nullptr;
        }
        size -= static_cast<std::uint32_t>(got);
        if (got < want) break;
    }
    std::rewind(spool);
    return spool;
}

std::uint32_t data_length(const EntryHeader& header) {
    // Never negative: get_header refuses such headers.
    return static_cast<std::uint32_t>(header.packed_size);
}

void set_interrupt_handling(bool on) {
    std::signal(SIGINT, on ? interrupt : SIG_DFL);
    std::signal(SIGHUP, on ? interrupt : SIG_DFL);
}

// The newer-file rule after the answer Skip: true when the existing object
// is not older than the entry (so the entry is skipped).
bool existing_is_not_older(const struct stat& status, const EntryHeader& header) {
    return static_cast<long long>(status.st_mtime) >= static_cast<long long>(header.unix_stamp);
}

// The overwrite decision for an entry that would be written at `path`: the
// question while no Skip answer has been given, afterwards the newer-file
// rule (an existing file not older than the entry is kept). `follow_link`
// says whether a link standing at `path` counts by its target (files) or by
// itself (symbolic links).
bool may_write(ExtractRun& run, const std::string& path, const EntryHeader& header,
               bool follow_link) {
    if (run.skip_flg == 0 && inquire_extract(run, path.c_str()) == 0 && !run.force) return false;
    if (run.skip_flg == 1) {
        struct stat status;
        const int found = follow_link ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
        if (found == 0 && !run.force && existing_is_not_older(status, header)) {
            if (!run.settings.quiet) std::printf("%s : Skipped...\n", path.c_str());
            return false;
        }
    }
    return true;
}

void extract_regular(ExtractRun& run, std::FILE* archive, const EntryHeader& header, int method,
                     const std::string& path, std::size_t name_start) {
    const Settings& settings = run.settings;
    const bool output_to_stdout = settings.output_to_stdout != 0;
    const bool verify_mode = settings.verify_mode != 0;
    writing_path = path;
    writting_filename = writing_path.data();
    std::uint16_t decoded_crc = 0;

    if (output_to_stdout || verify_mode) {
        if (settings.noexec) {
            std::printf("%s %s\n", verify_mode ? "VERIFY" : "EXTRACT", path.c_str());
            return;
        }
        // bridge: goes when the codec/format take it as a parameter
        if (output_to_stdout) {
            if (!settings.quiet) std::printf("::::::::\n%s\n::::::::\n", path.c_str());
            quiet = 1; // no progress line among the data
        } else {
            quiet = 0; // the test always shows its progress line
        }
        decoded_crc = decode_lzhuf(archive, stdout, header.original_size, header.packed_size,
                                   path.c_str(), method);
        quiet = settings.quiet;
    } else {
        if (refuse_link_in_path(path, name_start)) return;
        if (!may_write(run, path, header, true)) return;
        if (settings.noexec) return;

        set_interrupt_handling(true);
        unlink(path.c_str());
        remove_extracting_file_when_interrupt = 1;
        walk_output = open_with_make_path(path.c_str(), settings.verbose);
        const bool opened = walk_output != nullptr;
        if (opened) {
            decoded_crc = decode_lzhuf(archive, walk_output, header.original_size,
                                       header.packed_size, path.c_str(), method);
            close_stream(walk_output);
        }
        remove_extracting_file_when_interrupt = 0;
        set_interrupt_handling(false);
        if (!opened) return;
    }

    if (header.crc_present && decoded_crc != header.crc) {
        errno = 0;
        error("CRC error", path.c_str());
    }
    if (!output_to_stdout && !verify_mode) adjust_info(path.c_str(), &header);
}

void extract_symlink(ExtractRun& run, const EntryHeader& header, const std::string& path,
                     std::size_t name_start) {
    const bool silent = run.settings.quiet != 0;
    const std::size_t bar = path.find('|');
    const std::string link_path = path.substr(0, bar);
    std::string target;
    if (bar != std::string::npos) target = path.substr(bar + 1, path.find('|', bar + 1) - bar - 1);

    if (refuse_link_in_path(link_path, name_start)) return;
    if (!may_write(run, link_path, header, false)) return;

    bool made = false;
    if (bar != std::string::npos) {
        std::remove(link_path.c_str());
        made = symlink(target.c_str(), link_path.c_str()) == 0;
        if (!made && errno == ENOENT) {
            // Missing directories above the link are made as for files.
            const std::size_t slash = link_path.rfind('/');
            struct stat status;
            if (slash != std::string::npos && slash > 0 &&
                lstat(link_path.substr(0, slash).c_str(), &status) != 0 &&
                make_parent_path(link_path.c_str(), run.settings.verbose))
                made = symlink(target.c_str(), link_path.c_str()) == 0;
        }
    } else {
        // No target: the link cannot be made, and what stands there is kept.
        errno = 0;
    }
    if (!made && !silent) warning("Can't make Symbolic Link : ", link_path.c_str());
    if (!silent) std::printf("Symbolic Link %s -> %s\n", link_path.c_str(), target.c_str());
    if (made) adjust_info(link_path.c_str(), &header);
}

void extract_directory_entry(const EntryHeader& header, const std::string& path,
                             std::size_t name_start, bool verbose) {
    if (refuse_link_in_path(path, name_start)) return;
    if (make_parent_path(path.c_str(), verbose))
        pending_directories.push_back(PendingDirectory{path, name_start, header});
}

std::size_t depth_of(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Gives every directory made during the walk its stored attributes, deepest
// first, unless a link has since taken its place or one of its parents'.
void apply_directory_attributes() {
    std::vector<PendingDirectory> directories;
    directories.swap(pending_directories);
    std::stable_sort(directories.begin(), directories.end(),
                     [](const PendingDirectory& a, const PendingDirectory& b) {
                         return depth_of(a.path) > depth_of(b.path);
                     });
    for (const PendingDirectory& directory : directories) {
        if (passes_through_link(directory.path, directory.name_start) ||
            is_symlink_at(directory.path))
            continue;
        adjust_info(directory.path.c_str(), &directory.header);
    }
}

void apply_directory_attributes_at_exit() {
    apply_directory_attributes();
}

} // namespace

void extract_one(ExtractRun& run, std::FILE* archive, EntryHeader* header) {
    const Settings& settings = run.settings;
    const int method = method_number_of(*header);
    const EntryKind kind = kind_of(*header, method);

    const std::string name = relative_name(*header, settings.ignore_directory);
    std::string path;
    std::size_t name_start = 0;
    if (settings.extract_directory != nullptr) {
        path = std::string(settings.extract_directory) + "/";
        name_start = path.size();
    }
    path += name;

    const std::string examined = kind == EntryKind::symlink ? name.substr(0, name.find('|')) : name;
    if (has_dotdot_component(examined)) {
        errno = 0;
        error("Refused (\"..\" in path) :", path.c_str());
        return;
    }
    if (method < 0) {
        errno = 0;
        error("Unknown method skiped ...", path.c_str());
        return;
    }

    if (kind == EntryKind::regular) {
        extract_regular(run, archive, *header, method, path, name_start);
        return;
    }
    if (kind == EntryKind::unknown) {
        // Nothing is created, so no attributes are given to the path either.
        errno = 0;
        error("Unknown information", path.c_str());
        return;
    }
    if (settings.ignore_directory || settings.verify_mode) return;
    if (settings.noexec) {
        if (!settings.quiet) std::printf("EXTRACT %s (directory)\n", path.c_str());
        return;
    }
    if (settings.output_to_stdout) return;
    if (kind == EntryKind::symlink)
        extract_symlink(run, *header, path, name_start);
    else
        extract_directory_entry(*header, path, name_start, settings.verbose);
}

void cmd_extract(const Settings& settings, const FileList& files) {
    ExtractRun run(settings);
    static bool exit_handler_registered = false;
    if (!exit_handler_registered) {
        std::atexit(apply_directory_attributes_at_exit);
        exit_handler_registered = true;
    }
    close_stream(walk_output);
    close_stream(walk_spool);
    close_stream(walk_archive);
    pending_directories.clear();

    walk_archive = open_old_archive();
    if (walk_archive == nullptr) fatal_error(archive_name);
    if (archive_is_msdos_sfx1(archive_name)) skip_msdos_sfx1_code(walk_archive);
    const bool seekable = std::fseek(walk_archive, 0, SEEK_CUR) == 0;
    errno = 0;

    EntryHeader header;
    while (get_header(walk_archive, &header)) {
        const std::uint32_t length = data_length(header);
        if (!need_file(header.name, files)) {
            skip_entry_data(walk_archive, length, seekable);
            continue;
        }
        if (seekable) {
            const long start = std::ftell(walk_archive);
            extract_one(run, walk_archive, &header);
            std::fseek(walk_archive, start + static_cast<long>(length), SEEK_SET);
        } else {
            walk_spool = spool_entry_data(walk_archive, length);
            if (walk_spool != nullptr) {
                extract_one(run, walk_spool, &header);
                close_stream(walk_spool);
            } else {
                // Without a spool file the entry is decoded straight from the
                // pipe; a decoder must then read exactly its data.
                extract_one(run, walk_archive, &header);
            }
        }
    }
    close_stream(walk_archive);
    apply_directory_attributes();
}

int inquire_extract(ExtractRun& run, const char* path) {
    const bool noexec = run.settings.noexec != 0;
    run.skip_flg = 0;
    struct stat status;
    if (stat(path, &status) != 0) {
        if (noexec) std::printf("EXTRACT %s\n", path);
        return 1;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = 0;
        error("Already exist (not a file)", path);
        return 0;
    }
    if (noexec) {
        std::printf("EXTRACT %s but file is exist.\n", path);
        return 0;
    }
    if (run.force) return 1;
    if (!isatty(fileno(stdin))) return 0;

    switch (inquire(overwrite_question, path, overwrite_answers)) {
    case 0:
    case 1:
        return 1;
    case 4:
    case 5:
        run.force = 1;
        return 1;
    case 6:
    case 7:
        run.skip_flg = 1;
        return 1;
    default: // No, the empty line, or the end of input
        return 0;
    }
}

int inquire(const char* question, const char* name, const char* answers) {
    std::array<char, 1024> line;
    for (;;) {
        std::fprintf(stderr, "%s %s ", name, question);
        std::fflush(stderr);
        if (std::fgets(line.data(), static_cast<int>(line.size()), stdin) == nullptr) return -1;
        if (line[0] == '\0') continue;
        if (const char* found = std::strchr(answers, line[0]))
            return static_cast<int>(found - answers);
    }
}

int make_parent_path(const char* path, bool verbose) {
    const char* last_slash = std::strrchr(path, '/');
    if (last_slash == nullptr || last_slash == path) {
        errno = 0;
        message("Why?", "ROOT");
        return 0;
    }
    const std::string parent(path, static_cast<std::size_t>(last_slash - path));

    struct stat status;
    if (lstat(parent.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return 1;
        errno = 0;
        error("Not a directory", parent.c_str());
        return 0;
    }
    if (verbose) std::printf("Making directory \"%s\".\n", parent.c_str());
    if (mkdir(parent.c_str(), 0777) == 0) return 1;
    if (!make_parent_path(parent.c_str(), verbose)) return 0;
    if (mkdir(parent.c_str(), 0777) == 0) return 1;
    message("Cannot make directory", parent.c_str());
    return 0;
}

std::FILE* open_with_make_path(const char* path, bool verbose) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    int fd = open(path, flags, 0666);
    int open_errno = errno;
    if (fd < 0 && make_parent_path(path, verbose)) {
        fd = open(path, flags, 0666);
        open_errno = errno;
    }
    std::FILE* stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (stream == nullptr) {
        if (fd >= 0) {
            open_errno = errno;
            close(fd);
        }
        errno = open_errno;
        error("Cannot extract", path);
    }
    return stream;
}

void adjust_info(const char* path, const EntryHeader* header) {
    const bool link = (header->unix_mode & UNIX_FILE_TYPEMASK) == UNIX_FILE_SYMLINK;
    const int saved_errno = errno;
    if (!link) {
        struct utimbuf times;
        times.actime = header->unix_stamp;
        times.modtime = header->unix_stamp;
        utime(path, &times);
    }
    if (carries_unix_attributes(header->os_id)) {
        // The owner goes first: changing it clears the set-user-id and
        // set-group-id bits, which the mode then restores.
        if (getuid() == 0) [[maybe_unused]]
            const int ignored = lchown(path, header->unix_uid, header->unix_gid);
        if (!link) chmod(path, header->unix_mode & 07777);
    }
    errno = saved_errno;
}

} // namespace kiv
