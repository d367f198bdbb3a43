// The delete command: copies the entries to keep, byte for byte, into a
// temporary archive and puts it in place of the old one.
#include "commands/delete.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "commands/rewrite.h"
#include "common/messages.h"
#include "common/patmatch.h"
#include "common/run_status.h"
#include "format/archive_open.h"
#include "format/header.h"

namespace kiv {

namespace {

// Moves `stream` by `offset` bytes, or to `offset` from the start.
void seek_archive(std::FILE* stream, long offset, int whence) {
    if (std::fseek(stream, offset, whence) != 0) fatal_error("file read error\n", errno);
}

} // namespace

void delete_entries(std::FILE* old_archive, std::FILE* new_archive, const Settings& settings,
                    OperandMatches& operands) {
    EntryHeader header;
    for (;;) {
        const long position = std::ftell(old_archive);
        if (!get_header(old_archive, &header, settings.noconvertcase)) return;

        // A link's entry name is its path, '|' and its target: only the path
        // is matched.
        std::array<char, FILENAME_LENGTH> name_part{};
        std::memcpy(name_part.data(), header.name, FILENAME_LENGTH);
        name_part.back() = '\0';
        char* bar = std::strchr(name_part.data(), '|');
        const char* target = nullptr;
        if (bar != nullptr) {
            *bar = '\0';
            target = bar + 1;
        }

        // An excluded entry is not selected, so it does not count for its
        // operand either.
        if (!excluded_path(stored_path(header), settings.exclude) &&
            operands.selects(name_part.data())) {
            if (!skip_entry_data(old_archive, static_cast<std::uint32_t>(header.packed_size)))
                fatal_error("file read error\n", errno);
            if (settings.noexec || !settings.quiet) {
                if (target != nullptr)
                    std::printf("delete %s -> %s\n", shown_name(stdout, name_part.data()).c_str(),
                                shown_name(stdout, target).c_str());
                else
                    std::printf("delete %s\n", shown_name(stdout, name_part.data()).c_str());
            }
        } else if (settings.noexec) {
            if (!skip_entry_data(old_archive, static_cast<std::uint32_t>(header.packed_size)))
                fatal_error("file read error\n", errno);
        } else {
            seek_archive(old_archive, position, SEEK_SET);
            copy_old_one(old_archive, new_archive, &header);
        }
    }
}

int cmd_delete(const Settings& settings, ArchiveNames& names, std::span<const std::string> files) {
    refuse_unreplaceable_archive(names);
    // Locked until the command ends.
    LockedArchive locked = open_archive_to_rewrite(names, settings.noexec, false);
    OwnedStream& old_archive = locked.stream;
    if (old_archive == nullptr) fatal_archive_open_failure(names.archive_name);
    errno = 0;

    if (files.empty()) {
        old_archive.reset();
        warning("No files given in argument, do nothing.", "", 0);
        return exit_incomplete;
    }

    name_new_archive(names, old_archive.get());

    OperandMatches operands(files);
    if (settings.noexec) {
        delete_entries(old_archive.get(), nullptr, settings, operands);
        report_archive_name_if_different(names, settings.quiet);
        return operands.report_unselected() ? exit_incomplete : exit_success;
    }
    ArchiveRewrite rewrite(names, settings.extract_directory);
    delete_entries(old_archive.get(), rewrite.stream(), settings, operands);
    old_archive.reset();
    const int status = operands.report_unselected() ? exit_incomplete : exit_success;
    // Nothing selected, nothing to delete: the archive and its backup stay
    // as they are.
    if (!operands.selected_any()) {
        rewrite.abandon();
        return status;
    }

    const long size = rewrite.finish();
    rewrite.make_backup();

    if (size <= 1) {
        rewrite.abandon();
        std::printf("New archive file \"%s\" is not created because it would be empty.\n",
                    shown_name(stdout, names.new_archive_name).c_str());
        return status;
    }

    report_archive_name_if_different(names, settings.quiet);
    rewrite.commit(size);
    return status;
}

} // namespace kiv
