// The protocol by which a changed archive replaces the old one.
//
// A rewrite holds an exclusive lock on the archive from the moment it is
// opened until the new archive stands under its name (ArchiveLock), so two
// runs never interleave their steps. The new archive is written whole into
// a temporary file. Where the file system allows, that file has no name
// while it is written (O_TMPFILE): the system removes it with its last
// descriptor, so that even SIGKILL leaves nothing behind, and it is linked
// under a fresh name beside the archive only to be renamed into place at
// once. Elsewhere it is made by mkstemp and its name is registered for
// clean-up. The old archive keeps its name throughout: its backup is made as
// a second (hard) link to it, or a copy made under a fresh name and renamed
// to the backup name where links cannot be made, and the new archive then
// takes the archive's name by one rename, after which the directory is
// synced. Its owner, group and mode are given to the temporary file by
// descriptor before that rename; nothing is done by name afterwards, where
// another user could have put something else. So whatever happens (an
// interrupt, a fatal error, SIGKILL, a crash), the archive's name holds the
// old archive or the new one, whole. When the temporary file lies on
// another file system (option w), the new archive is first copied into a
// second temporary file beside the archive (nameless too where possible),
// synced, and renamed into place the same way. The ArchiveRewrite keeps its
// own names and mirrors them into the clean-up registry (common/cleanup.h)
// at every step, so that the interrupt handler and fatal_error can undo it:
//   temporary file(s) exist  -> remove_temporary_at_error (a name in
//                               temporary_name or copy_name while the file
//                               has one)
//   backup made               -> recover_archive_when_interrupt (backup_is_link)
// Each change of the file system and the registry entry that describes it
// happen with the clean-up signals held back.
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
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "codec/crcio.h"
#include "commands/copy_failure.h"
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
        fatal_error(subject, ENAMETOOLONG);
    }
    std::memcpy(buffer, directory, directory_length);
    if (add_slash) buffer[directory_length] = '/';
    std::memcpy(buffer + directory_length + slash_length, TEMPORARY_TEMPLATE,
                sizeof TEMPORARY_TEMPLATE);
}

// Writes `name` into a name slot of the clean-up registry (the fixed
// buffers the interrupt handler reads); `name` fits, being made in a buffer
// of the same size.
void mirror(char (&slot)[CLEANUP_NAME_SIZE], const std::string& name) {
    const std::size_t length = std::min(name.size(), CLEANUP_NAME_SIZE - 1);
    std::memcpy(slot, name.data(), length);
    slot[length] = '\0';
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

// Flushes `stream` to the disk; a failure is a write error of the new archive.
void flush_to_disk(std::FILE* stream) {
    if (std::fflush(stream) != 0) fatal_error("file write error\n", errno);
    if (fsync(fileno(stream)) != 0 && errno != EINVAL && errno != EROFS)
        fatal_error("file write error\n", errno);
}

// Copies `length` bytes unchanged; bytes that are not there are a read
// error (fatal).
void copy_archive_bytes(std::FILE* from, std::FILE* to, std::int64_t length) {
    end_on_failed_copy(copyfile(from, to, length, COPY_ARCHIVE_BYTES));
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
    fatal_error(shown.c_str(), saved_errno);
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

} // namespace

std::string temporary_archive_directory(const ArchiveNames& names, const char* extract_directory) {
    if (extract_directory != nullptr) return std::string(extract_directory) + '/';
    // Beside the archive, so that the final rename stays on one file system;
    // standard output ("-") has no directory and uses the current one.
    return std::string(names.archive_name, directory_length_of(names.archive_name));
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
        fatal_error(name, ENAMETOOLONG);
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

void refuse_unreplaceable_archive(const ArchiveNames& names) {
    const char* const archive_name = names.archive_name;
    if (std::strcmp(archive_name, "-") == 0) return;
    struct stat status;
    if (stat(archive_name, &status) != 0 || S_ISREG(status.st_mode)) return;
    if (S_ISDIR(status.st_mode)) {
        fatal_error(archive_name, EISDIR);
    }
    const std::string subject = std::string(archive_name) + ": not a regular file";
    fatal_error(subject.c_str(), 0);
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

std::string backup_name_of(const char* archive_name) {
    char buffer[NAME_BUFFER_SIZE];
    build_backup_name(buffer, archive_name);
    return buffer;
}

namespace {

// Waits for the exclusive lock of `fd`. False when the file system has no
// such locks (or refuses this descriptor one): the rewrite goes on without.
bool lock_exclusively(int fd) {
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A descriptor of its own for the lock of the file open as `stream`: the
// stream may be closed before the rewrite ends, the lock must not go with it.
Descriptor lock_descriptor_of(std::FILE* stream) {
    return Descriptor(fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0));
}

// Locks the directory that is to hold a new archive `archive_name`.
Descriptor lock_directory_of(const char* archive_name) {
    const std::size_t length = directory_length_of(archive_name);
    const std::string directory =
        length == 0 ? std::string(".") : std::string(archive_name, length);
    Descriptor fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || !lock_exclusively(fd.get())) return Descriptor();
    return fd;
}

} // namespace

LockedArchive open_archive_to_rewrite(ArchiveNames& names, bool noexec, bool lock_missing) {
    const bool lockable = !noexec && std::strcmp(names.archive_name, "-") != 0;
    for (;;) {
        LockedArchive archive{OwnedStream(open_old_archive(names, false)), ArchiveLock()};
        if (!lockable) return archive;
        const int saved_errno = errno;
        if (archive.stream == nullptr) {
            if (!lock_missing || saved_errno != ENOENT) return archive;
            Descriptor directory = lock_directory_of(names.archive_name);
            // Under the directory's lock: an archive made meanwhile by a run
            // that held it is this run's old archive after all.
            OwnedStream again(open_old_archive(names, false));
            if (again != nullptr) continue;
            errno = saved_errno;
            return LockedArchive{nullptr, ArchiveLock(std::move(directory))};
        }
        Descriptor fd = lock_descriptor_of(archive.stream.get());
        if (!fd.valid() || !lock_exclusively(fd.get())) {
            errno = saved_errno;
            return archive;
        }
        // The lock is the file's; the name must still lead to that file. A run
        // that held the lock before may have put its new archive there.
        struct stat locked, named;
        if (fstat(fd.get(), &locked) == 0 && stat(names.archive_name, &named) == 0 &&
            same_file(locked, named)) {
            names.archive_file_mode = locked.st_mode;
            names.archive_file_gid = locked.st_gid;
            archive.lock = ArchiveLock(std::move(fd));
            errno = saved_errno;
            return archive;
        }
    }
}

ArchiveRewrite::ArchiveRewrite(ArchiveNames& names, const char* extract_directory,
                               TemporaryKind kind)
    : names_(names) {
    const std::string directory = temporary_archive_directory(names, extract_directory);
    char name[NAME_BUFFER_SIZE];
    const sigset_t previous = block_interrupts();
    stream_ = open_scratch_stream(directory, names.archive_name, name, kind, "w+b", previous);
    temporary_name_ = name;
    mirror(cleanup_registry.temporary_name, temporary_name_);
    cleanup_registry.remove_temporary_at_error = 1;
    install_interrupt_handler();
    release_interrupts(previous);
    struct stat status;
    if (fstat(fileno(stream_), &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
}

ArchiveRewrite::~ArchiveRewrite() {
    if (done_) return;
    // Ended without a new archive in place: undone as after a fatal error
    // (which may have undone it already), then the stream goes, and a
    // nameless temporary archive with it.
    undo_for_fatal_error();
    close_stream();
}

long ArchiveRewrite::finish() {
    write_archive_tail(stream_);
    flush_to_disk(stream_);
    const long size = std::ftell(stream_);
    if (size < 0) fatal_error("file write error\n", errno);
    return size;
}

void ArchiveRewrite::close_stream() {
    if (stream_ == nullptr) return;
    std::fclose(stream_);
    stream_ = nullptr;
}

// Closes and removes the temporary archive, named or not.
void ArchiveRewrite::discard_temporary() {
    close_stream();
    if (!temporary_name_.empty()) unlink(temporary_name_.c_str());
    temporary_name_.clear();
}

// After the new archive took a name other than the archive's (a
// self-extracting archive rewritten as ".lzh", or a delete leaving nothing),
// the old archive's own name goes: its backup keeps it, as always.
void ArchiveRewrite::drop_old_archive_name() const {
    if (backup_made_ && std::strcmp(names_.archive_name, names_.new_archive_name) != 0)
        unlink(names_.archive_name);
}

// The new archive is complete under its name (or there is none) and the
// temporary files are gone: nothing is left for the interrupt handler or
// fatal_error to undo.
void ArchiveRewrite::forget_everything() {
    cleanup_registry.recover_archive_when_interrupt = 0;
    cleanup_registry.backup_is_link = 0;
    cleanup_registry.remove_temporary_at_error = 0;
    cleanup_registry.temporary_name[0] = '\0';
    cleanup_registry.copy_name[0] = '\0';
    backup_made_ = false;
    done_ = true;
}

void ArchiveRewrite::make_backup() {
    const char* const archive_name = names_.archive_name;
    backup_name_ = backup_name_of(archive_name);
    // An archive named like its own backup is simply replaced.
    if (backup_name_ == archive_name) return;
    const char* const backup = backup_name_.c_str();
    sigset_t previous = block_interrupts();
    mirror(cleanup_registry.backup_archive_name, backup_name_);
    mirror(cleanup_registry.archive_name, archive_name);
    if (unlink(backup) != 0 && errno != ENOENT) {
        const int reason = errno;
        release_interrupts(previous);
        fatal_error(backup, reason);
    }
    if (link(archive_name, backup) != 0) {
        if (errno == ENOENT) {
            release_interrupts(previous);
            fatal_error(archive_name, ENOENT);
        }
        // No hard links here: a copy, made whole under a fresh name (which
        // the registry names meanwhile) and then renamed to the backup name,
        // so no step writes into a file that stands under another name.
        release_interrupts(previous);
        const Descriptor from(open(archive_name, O_RDONLY | O_CLOEXEC));
        if (!from.valid()) fatal_error(archive_name, errno);
        const std::string directory(backup, directory_length_of(backup));
        char name[NAME_BUFFER_SIZE];
        previous = block_interrupts();
        OwnedStream copy(
            open_scratch_stream(directory, backup, name, TemporaryKind::named, "wb", previous));
        copy_name_ = name;
        mirror(cleanup_registry.copy_name, copy_name_);
        release_interrupts(previous);
        const int to = fileno(copy.get());
        struct stat status;
        if (!copy_descriptor(from.get(), to) || fsync(to) != 0) fatal_error(archive_name, errno);
        if (fstat(from.get(), &status) == 0) fchmod(to, status.st_mode & 07777);
        previous = block_interrupts();
        if (std::fclose(copy.release()) != 0 || std::rename(copy_name_.c_str(), backup) != 0) {
            const int reason = errno;
            release_interrupts(previous);
            fatal_error(archive_name, reason);
        }
        copy_name_.clear();
        cleanup_registry.copy_name[0] = '\0';
    }
    // The backup stands beside the archive: undoing it removes its name.
    cleanup_registry.backup_is_link = 1;
    cleanup_registry.recover_archive_when_interrupt = 1;
    backup_made_ = true;
    release_interrupts(previous);
    sync_directory_of(backup);
}

void ArchiveRewrite::apply_archive_mode(int fd) const {
    mode_t mode = names_.archive_file_mode;
    std::int64_t gid = names_.archive_file_gid;
    if (gid < 0) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
        struct stat status;
        if (stat(".", &status) == 0) gid = status.st_gid;
    }
    // Failures are ignored: only the new archive's owner or permission bits
    // may differ then.
    if (gid >= 0 && fchown(fd, getuid(), static_cast<gid_t>(gid)) != 0) {
    }
    if (fchmod(fd, mode & 07777) != 0) {
    }
}

void ArchiveRewrite::commit(long size) {
    const char* const new_archive_name = names_.new_archive_name;
    if (std::strcmp(new_archive_name, "-") == 0) {
        commit_by_copy(size);
        return;
    }
    apply_archive_mode(fileno(stream_));
    const sigset_t previous = block_interrupts();
    // A nameless temporary archive takes a name beside the archive only now,
    // to be renamed at once (signals held back in between).
    const bool nameless = temporary_name_.empty();
    char name[NAME_BUFFER_SIZE] = {};
    const bool named = !nameless || link_under_fresh_name(fileno(stream_), new_archive_name, name);
    if (nameless && named) {
        temporary_name_ = name;
        mirror(cleanup_registry.temporary_name, temporary_name_);
    }
    if (named && std::rename(temporary_name_.c_str(), new_archive_name) == 0) {
        temporary_name_.clear();
        cleanup_registry.temporary_name[0] = '\0';
        close_stream();
        drop_old_archive_name();
        forget_everything();
        release_interrupts(previous);
        sync_directory_of(new_archive_name);
        return;
    }
    // Another file system: copy beside the archive, then rename.
    if (named && nameless) {
        unlink(temporary_name_.c_str());
        temporary_name_.clear();
        cleanup_registry.temporary_name[0] = '\0';
    }
    release_interrupts(previous);
    commit_by_copy(size);
}

void ArchiveRewrite::commit_by_copy(long size) {
    const char* const new_archive_name = names_.new_archive_name;
    if (std::fflush(stream_) != 0 || std::fseek(stream_, 0, SEEK_SET) != 0)
        fatal_error("file read error\n", errno);
    const bool to_stdout = std::strcmp(new_archive_name, "-") == 0;
    OwnedStream copy;
    char name[NAME_BUFFER_SIZE] = {};
    if (!to_stdout) {
        // A second temporary file beside the archive, so that the archive's
        // name changes only by a rename, never by a copy cut short.
        const std::string directory(new_archive_name, directory_length_of(new_archive_name));
        const sigset_t previous = block_interrupts();
        copy.reset(open_scratch_stream(directory, new_archive_name, name,
                                       TemporaryKind::nameless_where_possible, "wb", previous));
        copy_name_ = name;
        mirror(cleanup_registry.copy_name, copy_name_);
        release_interrupts(previous);
    }
    std::FILE* const destination = to_stdout ? stdout : copy.get();
    copy_archive_bytes(stream_, destination, size);
    flush_to_disk(destination);
    if (!to_stdout) apply_archive_mode(fileno(destination));

    const sigset_t previous = block_interrupts();
    if (!to_stdout) {
        const bool named = !copy_name_.empty() ||
                           link_under_fresh_name(fileno(destination), new_archive_name, name);
        if (copy_name_.empty()) copy_name_ = name;
        mirror(cleanup_registry.copy_name, copy_name_);
        if (!named || std::fclose(copy.release()) != 0) {
            release_interrupts(previous);
            fatal_error(named ? "file write error\n" : new_archive_name, errno);
        }
        if (std::rename(copy_name_.c_str(), new_archive_name) != 0) {
            release_interrupts(previous);
            fatal_error(new_archive_name, errno);
        }
        copy_name_.clear();
        cleanup_registry.copy_name[0] = '\0';
    }
    discard_temporary();
    if (!to_stdout) drop_old_archive_name();
    forget_everything();
    release_interrupts(previous);
    if (!to_stdout) sync_directory_of(new_archive_name);
}

void ArchiveRewrite::abandon() {
    const sigset_t previous = block_interrupts();
    discard_temporary();
    // No new archive: the old one is left under its backup name only.
    if (backup_made_) unlink(names_.archive_name);
    forget_everything();
    release_interrupts(previous);
    sync_directory_of(names_.archive_name);
}
} // namespace kiv
