// The protocol by which a changed archive replaces the old one.
//
// The new archive is written whole into a temporary file. Where the file
// system allows, that file has no name while it is written (O_TMPFILE): the
// system removes it with its last descriptor, so that even SIGKILL leaves
// nothing behind, and it is linked under a fresh name beside the archive
// only to be renamed into place at once. Elsewhere it is made by mkstemp
// and its name is registered for clean-up. The old archive keeps its name
// throughout: its backup is made as a second (hard) link to
// it, or a copy where links cannot be made, and the new archive then takes
// the archive's name by one rename, after which the directory is synced. So
// whatever happens (an interrupt, a fatal error, SIGKILL, a crash), the
// archive's name holds the old archive or the new one, whole. When the
// temporary file lies on another file system (option w), the new archive is
// first copied into a second temporary file beside the archive (nameless
// too where possible), synced, and renamed into place the same way. The clean-up registry
// (common/cleanup.h) follows every step so that the interrupt handler and fatal_error can undo it:
//   temporary file(s) exist  -> remove_temporary_at_error (temporary_fp; a
//                               name in temporary_name or copy_name while
//                               the file has one)
//   backup made               -> recover_archive_when_interrupt (backup_is_link)
// Each change of the file system and the flag that describes it happen with
// the clean-up signals held back.
#include "commands/rewrite.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "codec/crcio.h"
#include "common/messages.h"
#include "format/archive_open.h"

namespace kiv {

namespace {

constexpr std::size_t NAME_BUFFER_SIZE = 1024;
constexpr const char TEMPORARY_TEMPLATE[] = "qzXXXXXX";

// `buffer` (1024 bytes) = `directory`, '/' when `add_slash`, the template.
// A name that would not fit is fatal, naming `subject`.
void build_template(char* buffer, const char* subject, const char* directory,
                    std::size_t directory_length, bool add_slash) {
    const std::size_t slash_length = add_slash ? 1 : 0;
    if (directory_length + slash_length + sizeof TEMPORARY_TEMPLATE > NAME_BUFFER_SIZE) {
        errno = ENAMETOOLONG;
        fatal_error(subject);
    }
    std::memcpy(buffer, directory, directory_length);
    if (add_slash) buffer[directory_length] = '/';
    std::memcpy(buffer + directory_length + slash_length, TEMPORARY_TEMPLATE,
                sizeof TEMPORARY_TEMPLATE);
}

// The new archive is complete under its name and the temporary file gone:
// nothing is left for the interrupt handler or fatal_error to undo.
void drop_clean_up_flags() {
    recover_archive_when_interrupt = 0;
    cleanup_registry.backup_is_link = 0;
    remove_temporary_at_error = 0;
    temporary_name[0] = '\0';
    cleanup_registry.copy_name[0] = '\0';
}

// The length of the directory part of `name`, its last '/' included.
std::size_t directory_length_of(const char* name) {
    const char* slash = std::strrchr(name, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - name) + 1;
}

// Makes a rename or link in the directory of `name` durable. Failures are
// ignored: the file system may not sync directories.
void sync_directory_of(const char* name) {
    const std::size_t length = directory_length_of(name);
    const std::string directory = length == 0 ? std::string(".") : std::string(name, length);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Copies all of `from` to `to`; false on a read or write failure.
bool copy_descriptor(int from, int to) {
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += put;
        }
    }
}

// The backup as a copy, for file systems without hard links. The registry
// already names it, so an interrupt removes a partial copy.
bool copy_to_backup(const ArchiveNames& names) {
    const char* const archive_name = names.archive_name;
    const int from = open(archive_name, O_RDONLY | O_CLOEXEC);
    if (from < 0) return false;
    const int to =
        open(backup_archive_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool copied = to >= 0 && copy_descriptor(from, to) && fsync(to) == 0;
    const int saved_errno = errno;
    struct stat status;
    if (copied && fstat(from, &status) == 0) fchmod(to, status.st_mode & 07777);
    if (to >= 0 && close(to) != 0) copied = false;
    close(from);
    errno = saved_errno;
    return copied;
}

// After the new archive took a name other than the archive's (a
// self-extracting archive rewritten as ".lzh", or a delete leaving nothing),
// the old archive's own name goes: its backup keeps it, as always.
void drop_old_archive_name(const ArchiveNames& names) {
    const char* const archive_name = names.archive_name;
    const char* const new_archive_name = names.new_archive_name;
    if (cleanup_registry.backup_is_link && std::strcmp(archive_name, new_archive_name) != 0)
        unlink(archive_name);
}

// Flushes `stream` to the disk; a failure is a write error of the new archive.
void flush_to_disk(std::FILE* stream) {
    if (std::fflush(stream) != 0) fatal_error("file write error\n");
    if (fsync(fileno(stream)) != 0 && errno != EINVAL && errno != EROFS)
        fatal_error("file write error\n");
}

// Copies `length` bytes unchanged. copyfile counts in 32 bits, so a longer
// copy goes in pieces; bytes that are not there are a read error (fatal).
void copy_archive_bytes(std::FILE* from, std::FILE* to, std::int64_t length) {
    while (length > 0) {
        const std::int32_t piece =
            static_cast<std::int32_t>(std::min<std::int64_t>(length, INT32_MAX));
        copyfile(from, to, piece, COPY_ARCHIVE_BYTES);
        length -= piece;
    }
}

// The path through which the file open at `fd` can be linked.
std::array<char, 32> link_path_of(int fd) {
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", fd);
    return path;
}

#ifdef O_TMPFILE
// Whether a nameless file can be given a name later: the system shows it
// under link_path_of (where /proc is not mounted it cannot be linked).
bool can_be_linked(int fd) {
    struct stat by_path, by_descriptor;
    const int saved_errno = errno;
    const bool linkable =
        stat(link_path_of(fd).data(), &by_path) == 0 && fstat(fd, &by_descriptor) == 0 &&
        by_path.st_dev == by_descriptor.st_dev && by_path.st_ino == by_descriptor.st_ino;
    errno = saved_errno;
    return linkable;
}
#endif

// A new file of mode 0600 in `directory` ('/'-ended, or "" for the current
// one), open for reading and writing. It has no name when `kind` asks for
// that and the system allows it (`name` is then empty); otherwise mkstemp
// makes it under a name written to `name` (1024 bytes). On failure: -1,
// errno set and the name tried in `name`.
int open_scratch_file(const std::string& directory, const char* subject, char* name,
                      TemporaryKind kind) {
    name[0] = '\0';
#ifdef O_TMPFILE
    if (kind == TemporaryKind::nameless_where_possible) {
        const int fd =
            open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 && can_be_linked(fd)) return fd;
        if (fd >= 0) close(fd);
    }
#else
    (void)kind;
#endif
    build_template(name, subject, directory.data(), directory.size(), false);
    const int fd = mkstemp(name);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// open_scratch_file as a stream opened with `mode`, called with the clean-up
// signals held back (`previous`: they are let through before a failure is
// reported). A failure is fatal, naming the file tried; nothing is left of
// it and `name` is empty.
std::FILE* open_scratch_stream(const std::string& directory, const char* subject, char* name,
                               TemporaryKind kind, const char* mode, const sigset_t& previous) {
    const int fd = open_scratch_file(directory, subject, name, kind);
    std::FILE* stream = fd >= 0 ? fdopen(fd, mode) : nullptr;
    if (stream != nullptr) return stream;
    const int saved_errno = errno;
    const std::string shown = name[0] != '\0' ? name : subject;
    if (fd >= 0) {
        close(fd);
        if (name[0] != '\0') unlink(name);
    }
    name[0] = '\0';
    release_interrupts(previous);
    errno = saved_errno;
    fatal_error(shown.c_str());
}

// Gives the nameless file open at `fd` a fresh name beside `beside`, written
// to `name`; linkat never replaces what stands there, so a name taken in the
// meantime only means another try. False (errno set, `name` empty) when the
// file cannot be linked there: EXDEV when it lies on another file system.
bool link_under_fresh_name(int fd, const char* beside, char* name) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::uint64_t letter_count = sizeof letters - 1;
    constexpr std::size_t random_length = 6; // the X's ending TEMPORARY_TEMPLATE
    const std::size_t directory_length = directory_length_of(beside);
    const std::array<char, 32> source = link_path_of(fd);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^
                          (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                          (static_cast<std::uint64_t>(getpid()) << 40);
    for (int attempt = 0; attempt < 100; ++attempt) {
        build_template(name, beside, beside, directory_length, false);
        char* const random = name + std::strlen(name) - random_length;
        for (std::size_t i = 0; i < random_length; ++i) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            random[i] = letters[(state >> 33) % letter_count];
        }
        if (linkat(AT_FDCWD, source.data(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) break;
    }
    const int saved_errno = errno;
    name[0] = '\0';
    errno = saved_errno;
    return false;
}

// Closes the temporary archive (a nameless one goes with it).
void close_temporary_archive() {
    if (temporary_fp == nullptr) return;
    std::fclose(temporary_fp);
    temporary_fp = nullptr;
}

// Closes and removes the temporary archive, named or not.
void discard_temporary_archive() {
    close_temporary_archive();
    if (temporary_name[0] != '\0') unlink(temporary_name);
}

} // namespace

std::string temporary_archive_directory(const ArchiveNames& names, const char* extract_directory) {
    if (extract_directory != nullptr) return std::string(extract_directory) + '/';
    // Beside the archive, so that the final rename stays on one file system;
    // standard output ("-") has no directory and uses the current one.
    return std::string(names.archive_name, directory_length_of(names.archive_name));
}

std::FILE* build_temporary_file(const ArchiveNames& names, const char* extract_directory,
                                TemporaryKind kind) {
    const std::string directory = temporary_archive_directory(names, extract_directory);
    const sigset_t previous = block_interrupts();
    std::FILE* stream =
        open_scratch_stream(directory, names.archive_name, temporary_name, kind, "w+b", previous);
    remove_temporary_at_error = 1;
    install_interrupt_handler();
    temporary_fp = stream;
    release_interrupts(previous);
    return stream;
}

void modify_filename_extention(char* buffer, const char* extension) {
    char* dot = nullptr;
    char* p = buffer;
    for (; *p != '\0'; p++) {
        if (*p == '.')
            dot = p;
        else if (*p == '/')
            dot = nullptr;
    }
    std::strcpy(dot != nullptr ? dot : p, extension);
}

namespace {

// `buffer` = `name` with its extension replaced by (or extended with)
// `extension`; refused when even the longer form might not fit.
void build_name_with_extension(char* buffer, const char* name, const char* extension) {
    if (std::strlen(name) + std::strlen(extension) >= NAME_BUFFER_SIZE) {
        errno = ENAMETOOLONG;
        fatal_error(name);
    }
    std::strcpy(buffer, name);
    modify_filename_extention(buffer, extension);
}

} // namespace

void build_backup_name(char* buffer, const char* name) {
    build_name_with_extension(buffer, name, ".bak");
}

void build_standard_archive_name(char* buffer, const char* name) {
    build_name_with_extension(buffer, name, ".lzh");
}

void build_backup_file(const ArchiveNames& names, bool noexec) {
    const char* const archive_name = names.archive_name;
    build_backup_name(backup_archive_name, archive_name);
    if (noexec) return;
    // An archive named like its own backup is simply replaced.
    if (std::strcmp(backup_archive_name, archive_name) == 0) return;
    const sigset_t previous = block_interrupts();
    if (unlink(backup_archive_name) != 0 && errno != ENOENT) fatal_error(backup_archive_name);
    const bool linked = link(archive_name, backup_archive_name) == 0;
    if (!linked && errno == ENOENT) fatal_error(archive_name);
    // Linked or about to be copied: undoing the backup removes its name.
    cleanup_registry.backup_is_link = 1;
    std::strcpy(cleanup_registry.archive_name, archive_name);
    recover_archive_when_interrupt = 1;
    if (!linked) {
        release_interrupts(previous);
        if (!copy_to_backup(names)) fatal_error(archive_name);
        sync_directory_of(backup_archive_name);
        return;
    }
    release_interrupts(previous);
    sync_directory_of(backup_archive_name);
}

void refuse_unreplaceable_archive(const ArchiveNames& names) {
    const char* const archive_name = names.archive_name;
    if (std::strcmp(archive_name, "-") == 0) return;
    struct stat status;
    if (stat(archive_name, &status) != 0 || S_ISREG(status.st_mode)) return;
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        fatal_error(archive_name);
    }
    errno = 0;
    const std::string subject = std::string(archive_name) + ": not a regular file";
    fatal_error(subject.c_str());
}

void name_new_archive(ArchiveNames& names, std::FILE* old_archive) {
    if (old_archive != nullptr && archive_is_msdos_sfx1(names.archive_name)) {
        skip_msdos_sfx1_code(old_archive);
        build_standard_archive_name(names.new_archive_name_buffer, names.archive_name);
        names.new_archive_name = names.new_archive_name_buffer;
    } else {
        names.new_archive_name = names.archive_name;
    }
}

void report_archive_name_if_different(const ArchiveNames& names, bool quiet) {
    if (!quiet && names.new_archive_name == names.new_archive_name_buffer)
        std::printf("New archive file is \"%s\"\n", names.new_archive_name);
}

void write_archive_tail(std::FILE* stream) {
    std::fputc(0, stream);
}

void copy_old_one(std::FILE* old_archive, std::FILE* new_archive, const EntryHeader* header) {
    copy_archive_bytes(old_archive, new_archive, entry_length(*header));
}

long finish_temporary_archive(std::FILE* stream) {
    write_archive_tail(stream);
    flush_to_disk(stream);
    const long size = std::ftell(stream);
    if (size < 0) fatal_error("file write error\n");
    return size;
}

void temporary_to_new_archive_file(const ArchiveNames& names, long size) {
    const char* const new_archive_name = names.new_archive_name;
    std::FILE* const temporary = temporary_fp;
    if (std::fflush(temporary) != 0 || std::fseek(temporary, 0, SEEK_SET) != 0)
        fatal_error("file read error\n");
    const bool to_stdout = std::strcmp(new_archive_name, "-") == 0;
    OwnedStream copy;
    char* const copy_name = cleanup_registry.copy_name;
    if (!to_stdout) {
        // A second temporary file beside the archive, so that the archive's
        // name changes only by a rename, never by a copy cut short.
        const std::string directory(new_archive_name, directory_length_of(new_archive_name));
        const sigset_t previous = block_interrupts();
        copy.reset(open_scratch_stream(directory, new_archive_name, copy_name,
                                       TemporaryKind::nameless_where_possible, "wb", previous));
        release_interrupts(previous);
    }
    std::FILE* const destination = to_stdout ? stdout : copy.get();
    copy_archive_bytes(temporary, destination, size);
    flush_to_disk(destination);

    const sigset_t previous = block_interrupts();
    if (!to_stdout) {
        const bool named = copy_name[0] != '\0' ||
                           link_under_fresh_name(fileno(destination), new_archive_name, copy_name);
        if (!named || std::fclose(copy.release()) != 0) {
            release_interrupts(previous);
            fatal_error(named ? "file write error\n" : new_archive_name);
        }
        if (std::rename(copy_name, new_archive_name) != 0) {
            release_interrupts(previous);
            fatal_error(new_archive_name);
        }
    }
    discard_temporary_archive();
    if (!to_stdout) drop_old_archive_name(names);
    drop_clean_up_flags();
    release_interrupts(previous);
    if (!to_stdout) sync_directory_of(new_archive_name);
}

void remove_temporary_archive(const ArchiveNames& names) {
    const char* const archive_name = names.archive_name;
    const sigset_t previous = block_interrupts();
    discard_temporary_archive();
    // No new archive: the old one is left under its backup name only.
    if (recover_archive_when_interrupt && cleanup_registry.backup_is_link) unlink(archive_name);
    drop_clean_up_flags();
    release_interrupts(previous);
    sync_directory_of(archive_name);
}

void set_archive_file_mode(ArchiveNames& names) {
    mode_t& archive_file_mode = names.archive_file_mode;
    std::int64_t& archive_file_gid = names.archive_file_gid;
    const char* const new_archive_name = names.new_archive_name;
    if (archive_file_gid < 0) {
        const mode_t mask = umask(0);
        umask(mask);
        archive_file_mode = 0666 & ~mask;
        struct stat status;
        if (stat(".", &status) == 0) archive_file_gid = status.st_gid;
    }
    // Failures are ignored: the archive is in place; only its owner or
    // permission bits may differ.
    if (archive_file_gid >= 0 &&
        chown(new_archive_name, getuid(), static_cast<gid_t>(archive_file_gid)) != 0) {
    }
    if (chmod(new_archive_name, archive_file_mode & 0xFFFF) != 0) {
    }
}

void put_new_archive_in_place(ArchiveNames& names, long size, bool noexec) {
    const char* const new_archive_name = names.new_archive_name;
    if (noexec) return;
    if (std::strcmp(new_archive_name, "-") == 0) {
        temporary_to_new_archive_file(names, size);
        return;
    }
    const sigset_t previous = block_interrupts();
    // A nameless temporary archive takes a name beside the archive only now,
    // to be renamed at once (signals held back in between).
    const bool nameless = temporary_name[0] == '\0';
    const bool named =
        !nameless || link_under_fresh_name(fileno(temporary_fp), new_archive_name, temporary_name);
    if (named && std::rename(temporary_name, new_archive_name) == 0) {
        close_temporary_archive();
        drop_old_archive_name(names);
        drop_clean_up_flags();
        release_interrupts(previous);
        sync_directory_of(new_archive_name);
    } else {
        // Another file system: copy beside the archive, then rename.
        if (named && nameless) {
            unlink(temporary_name);
            temporary_name[0] = '\0';
        }
        release_interrupts(previous);
        temporary_to_new_archive_file(names, size);
    }
    set_archive_file_mode(names);
}

} // namespace kiv
