// The protocol by which a changed archive replaces the old one.
//
// The new archive is written whole into a temporary file; the old archive is
// then renamed to its backup name and the temporary file renamed into its
// place. The clean-up flags of common/options.h follow every step so that the
// interrupt handler and fatal_error can undo it:
//   temporary file exists        -> remove_temporary_at_error
//   old archive under backup name -> recover_archive_when_interrupt
// Each change of the file system and the flag that describes it happen with
// SIGINT and SIGHUP held off, so an interrupt always finds the old archive
// under its name or the new one in place, and never a temporary file left.
#include "commands/rewrite.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/crcio.h"
#include "common/messages.h"
#include "common/options.h"
#include "format/archive_open.h"

namespace kiv {

// Written by the rewriting command before build_temporary_file.
char new_archive_name_buffer[1024] = {};
char* new_archive_name = nullptr;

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

void install_interrupt_handler() {
    std::signal(SIGINT, interrupt);
    std::signal(SIGHUP, interrupt);
}

void ignore_interrupts() {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
}

// Holds SIGINT and SIGHUP back (they are delivered on release) while a file
// comes into existence and its flag is raised.
sigset_t block_interrupts() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGHUP);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &interrupts, &previous);
    return previous;
}

void release_interrupts(const sigset_t& previous) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// The new archive is complete under its name and the temporary file gone:
// nothing is left for the interrupt handler or fatal_error to undo.
void drop_clean_up_flags() {
    recover_archive_when_interrupt = 0;
    remove_temporary_at_error = 0;
    temporary_name[0] = '\0';
}

// Flushes `stream` to the disk; a failure is a write error of the new archive.
void flush_to_disk(std::FILE* stream) {
    if (std::fflush(stream) != 0) fatal_error("file write error\n");
    if (fsync(fileno(stream)) != 0 && errno != EINVAL && errno != EROFS)
        fatal_error("file write error\n");
}

} // namespace

int build_temporary_name(const char* extract_directory) {
    if (extract_directory != nullptr) {
        build_template(temporary_name, extract_directory, extract_directory,
                       std::strlen(extract_directory), true);
    } else {
        // Beside the archive, so that the final rename stays on one file
        // system; standard output ("-") has no directory and uses the
        // current one.
        const char* slash = std::strrchr(archive_name, '/');
        const std::size_t directory_length =
            slash == nullptr ? 0 : static_cast<std::size_t>(slash - archive_name) + 1;
        build_template(temporary_name, archive_name, archive_name, directory_length, false);
    }
    return mkstemp(temporary_name);
}

std::FILE* build_temporary_file(const char* extract_directory) {
    const sigset_t previous = block_interrupts();
    // mkstemp creates the file with mode 0600 whatever the creation mask;
    // its descriptor is the one written through, so no other file can take
    // the name between creating and opening.
    const int fd = build_temporary_name(extract_directory);
    if (fd < 0) fatal_error(temporary_name);
    remove_temporary_at_error = 1;
    install_interrupt_handler();
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
        fatal_error(temporary_name);
    }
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

void build_backup_file(bool noexec) {
    build_backup_name(backup_archive_name, archive_name);
    if (noexec) return;
    // An interrupt must never find the archive renamed without the flag
    // that puts it back.
    ignore_interrupts();
    if (std::rename(archive_name, backup_archive_name) != 0) fatal_error(archive_name);
    recover_archive_when_interrupt = 1;
    install_interrupt_handler();
}

void name_new_archive(std::FILE* old_archive) {
    if (old_archive != nullptr && archive_is_msdos_sfx1(archive_name)) {
        skip_msdos_sfx1_code(old_archive);
        build_standard_archive_name(new_archive_name_buffer, archive_name);
        new_archive_name = new_archive_name_buffer;
    } else {
        new_archive_name = archive_name;
    }
}

void report_archive_name_if_different(bool quiet) {
    if (!quiet && new_archive_name == new_archive_name_buffer)
        std::printf("New archive file is \"%s\"\n", new_archive_name);
}

void write_archive_tail(std::FILE* stream) {
    std::fputc(0, stream);
}

void copy_old_one(std::FILE* old_archive, std::FILE* new_archive, const EntryHeader* header) {
    const std::int64_t length = static_cast<std::int64_t>(header->header_size) +
                                (header->header_level == 2 ? 0 : 2) + header->packed_size;
    copyfile(old_archive, new_archive, static_cast<std::int32_t>(length), COPY_ARCHIVE_BYTES);
}

long finish_temporary_archive(std::FILE* stream) {
    write_archive_tail(stream);
    flush_to_disk(stream);
    const long size = std::ftell(stream);
    temporary_fp = nullptr;
    if (std::fclose(stream) != 0) fatal_error("file write error\n");
    return size;
}

void temporary_to_new_archive_file(long size) {
    std::FILE* temporary = xfopen(temporary_name, "rb");
    const bool to_stdout = std::strcmp(new_archive_name, "-") == 0;
    std::FILE* destination = to_stdout ? stdout : xfopen(new_archive_name, "wb");
    copyfile(temporary, destination, static_cast<std::int32_t>(size), COPY_ARCHIVE_BYTES);
    flush_to_disk(destination);
    if (!to_stdout && std::fclose(destination) != 0) fatal_error("file write error\n");
    std::fclose(temporary);

    const sigset_t previous = block_interrupts();
    recover_archive_when_interrupt = 0;
    std::remove(temporary_name);
    drop_clean_up_flags();
    release_interrupts(previous);
}

void remove_temporary_archive() {
    const sigset_t previous = block_interrupts();
    if (temporary_fp != nullptr) {
        std::fclose(temporary_fp);
        temporary_fp = nullptr;
    }
    std::remove(temporary_name);
    drop_clean_up_flags();
    release_interrupts(previous);
}

void set_archive_file_mode() {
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

void put_new_archive_in_place(long size, bool noexec) {
    if (noexec) return;
    if (std::strcmp(new_archive_name, "-") == 0) {
        temporary_to_new_archive_file(size);
        return;
    }
    // From the rename until the mode is applied an interrupt would only
    // leave the new archive with the temporary file's mode: hold it off.
    ignore_interrupts();
    if (std::rename(temporary_name, new_archive_name) == 0) {
        drop_clean_up_flags();
    } else {
        // Another file system: copy. An interrupt meanwhile puts the old
        // archive back, so the handler is in force during the copy.
        install_interrupt_handler();
        temporary_to_new_archive_file(size);
        ignore_interrupts();
    }
    set_archive_file_mode();
    install_interrupt_handler();
}

} // namespace kiv
