// The adding commands a, u, m and c. The new archive is built in one forward
// pass: the sorted operands (and, for directories, their members) are merged
// with the old archive's entries, which are read in order; unchanged entries
// are copied through byte for byte, entries of the same name are replaced
// where they stand, new ones go in where they sort. The result replaces the
// old archive by the protocol of commands/rewrite.h.
//
// Entries that the format cannot hold are refused with an error and left out
// before any byte of them is written: regular files of 2^31 bytes or more
// (header sizes are signed 32-bit), entry names longer than the 255 bytes of
// a header name, file parts too long for the one-byte header size of levels 0
// and 1, links whose target cannot be read, and files that are not the file
// looked at when they are opened (commands/source_file.h).
#include "commands/add.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "codec/codec.h"
#include "codec/crcio.h"
#include "codec/decode.h"
#include "codec/parallel_encode.h"
#include "commands/add_plan.h"
#include "commands/compress_ahead.h"
#include "commands/copy_failure.h"
#include "commands/encode_driver.h"
#include "commands/gather.h"
#include "commands/output_path.h"
#include "commands/pack_file.h"
#include "commands/progress.h"
#include "commands/rewrite.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/patmatch.h"
#include "format/archive_open.h"
#include "format/header.h"
#include "format/header_write.h"

namespace kiv {

namespace {

// The path an entry restores: its name, without the "|target" for a link.
// Two entries of one path are one file of the archive, so a link whose
// target changed, or a file that became a link, replaces the old entry
// rather than standing beside it (where the stale one would be extracted).
std::string entry_path(const EntryHeader& header) {
    std::string name = header.name;
    if ((header.unix_mode & UNIX_FILE_TYPEMASK) == UNIX_FILE_SYMLINK)
        name.resize(std::min(name.size(), name.find('|')));
    return name;
}

void record_move_candidate(AddRun& run, const char* name, bool archived,
                           const struct stat& as_read) {
    // Only move removes files: other commands keep no record per name.
    if (!run.settings.delete_after_append) return;
    run.move_candidates[name] = MoveCandidate{archived, as_read};
}

// Files up to this size that are not cut into segments are packed ahead;
// larger ones the writer packs itself, so what waits in memory stays small.
constexpr std::uint64_t largest_packed_ahead = std::uint64_t{4} << 20;

// What one worker may hold beside its stack: its encoder, a segment's input
// and codes or a batch's packed files, and its share of the packed files
// waiting for the writer.
constexpr std::uint64_t memory_per_worker = std::uint64_t{6} << 20;

// Moves `old` past the data of the entry whose header was just read.
void skip_entry_data(std::FILE* old, const EntryHeader& header) {
    const SystemResult<> skipped =
        kiv::skip_entry_data(old, static_cast<std::uint32_t>(header.packed_size));
    if (!skipped.value) fatal_error("file read error\n", skipped.error);
}

// Carries the old entry that starts at `position` into the new archive; `old`
// stands after the entry's header. In noexec mode only its data are skipped.
// A stale copy of a name already written in this run is dropped.
void keep_old_entry(const AddRun& run, std::FILE* old, std::FILE* new_archive, long position,
                    const EntryHeader& header) {
    if (run.settings.noexec || run.added_names.count(entry_path(header)) != 0) {
        skip_entry_data(old, header);
        return;
    }
    if (std::fseek(old, position, SEEK_SET) != 0) fatal_error("file read error\n", errno);
    copy_old_one(old, new_archive, &header);
}

void seek_or_die(std::FILE* stream, long position, const char* message) {
    if (std::fseek(stream, position, SEEK_SET) != 0) fatal_error(message, errno);
}

long tell_or_die(std::FILE* stream, const char* message) {
    long position = std::ftell(stream);
    if (position < 0) fatal_error(message, errno);
    return position;
}

// An archive that exists but cannot be read would otherwise be taken for a
// missing one and replaced, without a backup, by an archive of the operands
// alone.
void refuse_unreadable_archive(const char* archive_name) {
    struct stat status;
    if (std::strcmp(archive_name, "-") == 0 || stat(archive_name, &status) != 0 ||
        !S_ISREG(status.st_mode))
        return;
    std::FILE* probe = std::fopen(archive_name, "r");
    if (probe == nullptr) fatal_error(archive_name, errno);
    std::fclose(probe);
}

} // namespace

int strcmp_filename(const char* a, const char* b) {
    const auto* p = reinterpret_cast<const unsigned char*>(a);
    const auto* q = reinterpret_cast<const unsigned char*>(b);
    while (*p != 0 && *q != 0) {
        if (*p == '|') {
            if (*q != '|') return -1;
        } else if (*q == '|') {
            return 1;
        } else if (*p != *q) {
            break;
        }
        ++p;
        ++q;
    }
    return static_cast<int>(*p) - static_cast<int>(*q);
}

namespace {

// Whether a file of `size` bytes is packed whole in memory (by a worker
// ahead of the writer, or by the writer itself when it was not packed
// ahead), rather than streamed into the archive: what is small and, with
// `segments`, not cut into segments.
bool packs_in_memory(int method, std::uint64_t size, bool segments) {
    return size <= largest_packed_ahead && !(segments && splits_into_segments(method, size));
}

// Writes the entry of a file packed in memory, its header made final
// first, after the progress line encode_lzhuf would have shown (drawn up to
// `progress`, started or not): the header and the data go out once, in
// order, without a seek.
void write_packed(PackedFile& packed, std::FILE* new_archive, EntryHeader* header, AddRun& run,
                  ProgressLine& progress, const std::function<void()>& start) {
    start();
    progress.advance(static_cast<std::int32_t>(packed.read_bytes));
    overlong_code_note(packed.overlong_codes);
    progress.finish_ratio(header->name, "Frozen",
                          frozen_ratio(packed.attempt_plain, packed.attempt_coded));
    header->crc = packed.crc;
    const int method = packed.stored ? QZ0_METHOD_NUM : run.settings.compress_method;
    std::memcpy(header->method, methods[static_cast<std::size_t>(method)].identifier.data(),
                METHOD_ID_LENGTH);
    header->original_size = packed.plain_size;
    header->packed_size = packed.coded_size;
    write_header(new_archive, header, run.settings.generic_format);
    if (run.merging) run.added_names.insert(entry_path(*header));
    const char* failure = packed.stored ? "file write error\n" : "Write error in crcio(putcode)\n";
    if (!packed.data.empty() &&
        std::fwrite(packed.data.data(), 1, packed.data.size(), new_archive) != packed.data.size())
        fatal_error(failure, errno);
}

// Packs a small file in memory on the writer's thread, as a worker packs it
// ahead (the same attempt and the same stored copy), drawing the progress
// line as it reads; false (nothing done) for a file streamed instead.
bool add_in_memory(std::FILE* file, std::FILE* new_archive, EntryHeader* header, AddRun& run) {
    const int method = run.settings.compress_method;
    const auto size = static_cast<std::uint64_t>(static_cast<std::uint32_t>(header->original_size));
    if (method <= 0 || !packs_in_memory(method, size, run.pool != nullptr)) return false;
    Encoder& encoder = run.encoder.encoder();
    const TextConversion conversion{run.settings.text_mode, run.settings.euc_mode};
    const long file_position = tell_or_die(file, "file read error\n");
    ProgressLine progress(run.quiet, run.settings.quiet_mode, run.terminal);
    progress.start(header->name, header->original_size, "Freezing", 1 << encoder.dicbit());
    PackedFile packed = pack_attempt(file, header->original_size, encoder, conversion, &progress);
    if (!packed.stored) {
        write_packed(packed, new_archive, header, run, progress, [] {});
        return true;
    }
    // The attempt's line (and its notes, given once) comes before the
    // stored copy, which may fail.
    progress.advance(static_cast<std::int32_t>(packed.read_bytes));
    overlong_code_note(packed.overlong_codes);
    packed.overlong_codes = 0;
    progress.finish_ratio(header->name, "Frozen",
                          frozen_ratio(packed.attempt_plain, packed.attempt_coded));
    store_packed(file, file_position, header->original_size, conversion, packed);
    ProgressLine drawn(1, 0); // the line is whole
    write_packed(packed, new_archive, header, run, drawn, [] {});
    return true;
}

// Writes the data of a file that a worker packed ahead, showing the
// progress line encode_lzhuf would have shown, and rewrites the header;
// false (nothing done) when the file was not packed ahead.
bool add_packed_ahead(std::FILE* file, std::FILE* new_archive, EntryHeader* header, AddRun& run) {
    const int method = run.settings.compress_method;
    ProgressLine progress(run.quiet, run.settings.quiet_mode, run.terminal);
    bool started = false;
    const auto start = [&] {
        if (started) return;
        started = true;
        progress.start(header->name, header->original_size, "Freezing",
                       1 << methods[static_cast<std::size_t>(method)].dictionary_bits);
    };
    std::optional<PackedFile> packed = run.ahead->take(
        run.walk_name, fileno(file), header->original_size, [&](std::int64_t reached) {
            start();
            progress.advance(static_cast<std::int32_t>(reached));
        });
    if (!packed) return false;
    write_packed(*packed, new_archive, header, run, progress, start);
    return true;
}

// The update rule: a file replaces its old entry only when it is newer.
bool replaces_entry(long long file_stamp, long long entry_stamp) {
    return entry_stamp < file_stamp;
}

// The modification time of each regular file entry of the old archive, by
// name, for the files an update offers to the workers; the stream stays
// where it was.
std::map<std::string, long long> old_entry_stamps(std::FILE* old_archive, bool noconvertcase) {
    std::map<std::string, long long> stamps;
    const long position = std::ftell(old_archive);
    if (position < 0) return stamps;
    EntryHeader header{};
    try {
        while (get_header(old_archive, &header, noconvertcase, false)) {
            if ((header.unix_mode & UNIX_FILE_TYPEMASK) == UNIX_FILE_REGULAR)
                stamps[header.name] = header.unix_stamp;
            if (std::fseek(old_archive, header.packed_size, SEEK_CUR) != 0) break;
        }
    } catch (const FatalError&) {
        // The walk itself reports a damaged archive, at its place.
    }
    std::fseek(old_archive, position, SEEK_SET);
    return stamps;
}

} // namespace

// Workers for `run` when it has more than one thread: one pool for the
// whole run. When it compresses, the small files the planner offers are
// packed ahead on it in batches, each worker with an encoder of its own
// made for the run's method; a large file of methods 5 to 7 is cut into
// segments on the same pool by the writer's encoder.
void start_run_workers(AddRun& run, std::FILE* old_archive) {
    const Settings& settings = run.settings;
    if (settings.threads <= 1 || settings.noexec) return;
    // The writer's own encoder first: what one thread needs comes before
    // what the workers take.
    if (!run.encoder.try_settle()) return;
    // A worker packing a file ahead holds its descriptor.
    const unsigned threads =
        WorkPool::threads_within_limits(settings.threads, memory_per_worker, 1);
    if (threads == 0) return;
    run.pool = std::make_unique<WorkPool>(threads);
    if (run.pool->size() == 0) {
        run.pool.reset();
        return;
    }
    run.encoder.set_pool(run.pool.get());
    if (settings.compress_method <= 0 || !run.planner) return;
    // An update keeps the old entry of a file that is not newer: such a file
    // is not offered (the writer decides at its turn; a wrong guess costs
    // work, never bytes).
    std::map<std::string, long long> stamps;
    if (settings.update_if_newer && old_archive != nullptr)
        stamps = old_entry_stamps(old_archive, settings.noconvertcase);
    AddPlanner& planner = *run.planner;
    const bool update_only_newer = settings.update_if_newer;
    auto offer = [&planner, update_only_newer,
                  stamps = std::move(stamps)]() -> std::optional<OfferedFile> {
        while (AddItem* item = planner.offer()) {
            // Empty files have no data to compress.
            if (item->kind != AddItem::Kind::entry || !item->regular() ||
                item->source->status.st_size == 0)
                continue;
            if (update_only_newer) {
                const auto old = stamps.find(item->name.substr(item->cut));
                if (old != stamps.end() &&
                    !replaces_entry(item->source->status.st_mtime, old->second))
                    continue;
            }
            item->ahead = true;
            return OfferedFile{item->name, *item->source};
        }
        return std::nullopt;
    };
    auto encoders = std::make_shared<std::vector<std::optional<Encoder>>>(run.pool->size());
    const int method = settings.compress_method;
    const TextConversion conversion{settings.text_mode, settings.euc_mode};
    AheadRule rule;
    rule.packs = [method](std::uint64_t size) { return packs_in_memory(method, size, true); };
    rule.growth = conversion.text ? 2 : 1;
    run.ahead = std::make_unique<CompressAhead>(
        *run.pool, std::move(offer),
        [=](const OfferedFile& file, unsigned worker,
            std::atomic<std::int64_t>& progress) -> std::optional<PackedFile> {
            std::optional<Encoder>& encoder = (*encoders)[worker];
            if (!encoder) encoder.emplace(method); // bad_alloc: the writer packs the file
            return pack_file(file, *encoder, conversion, progress);
        },
        std::move(rule));
}

void plan_add(AddRun& run, std::span<const std::string> files) {
    run.planner =
        std::make_unique<AddPlanner>(run.settings, files, run.names_from_archive, run.left_out);
}

void add_one(std::FILE* file, std::FILE* new_archive, EntryHeader* header, AddRun& run) {
    if (file == nullptr && run.settings.generic_format) return;

    // A small file is packed (or taken packed from a worker) before its
    // entry is written: its header goes out once, final. Its name reads
    // with '/' meanwhile, as after a write of the header.
    if (header->original_size != 0) {
        convdelim(header->name, '/');
        // Only what was offered to the workers is asked for.
        const auto size =
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(header->original_size));
        if (run.ahead && run.walk_ahead &&
            packs_in_memory(run.settings.compress_method, size, true) &&
            add_packed_ahead(file, new_archive, header, run))
            return;
        if (add_in_memory(file, new_archive, header, run)) return;
    }

    long header_position = tell_or_die(new_archive, "Cannot write to temporary file");
    write_header(new_archive, header, run.settings.generic_format);
    if (run.merging) run.added_names.insert(entry_path(*header));

    if ((header->unix_mode & UNIX_FILE_SYMLINK) == UNIX_FILE_SYMLINK && !run.quiet) {
        std::string link = header->name;
        std::size_t bar = link.find('|');
        std::string target = bar == std::string::npos ? std::string() : link.substr(bar + 1);
        if (bar != std::string::npos) link.resize(bar);
        std::printf("%s -> %s\t- Symbolic Link\n", shown_name(run.terminal, link).c_str(),
                    shown_name(run.terminal, target).c_str());
    }
    if (header->original_size == 0) return;

    long file_position = tell_or_die(file, "file read error\n");
    long data_position = tell_or_die(new_archive, "Cannot write to temporary file");
    const EncodedFile encoded =
        run.encoder.encode_lzhuf(file, new_archive, header->original_size, header->name);
    header->crc = encoded.crc;
    std::memcpy(header->method, methods[static_cast<std::size_t>(encoded.method)].identifier.data(),
                METHOD_ID_LENGTH);
    // The header's fields keep their 32-bit widths.
    std::int32_t plain_size = static_cast<std::int32_t>(encoded.plain_size);
    std::int32_t coded_size = static_cast<std::int32_t>(encoded.coded_size);

    long end_position;
    // A cut packed form also stops the coder when a file grew while it was read and
    // the output reached the cap set from the original size; such output is
    // incomplete, so it is never kept.
    if (coded_size < plain_size && !run.encoder.unpackable()) {
        end_position = tell_or_die(new_archive, "Cannot write to temporary file");
    } else {
        seek_or_die(file, file_position, "file read error\n");
        seek_or_die(new_archive, data_position, "Cannot write to temporary file");
        const CopyResult stored =
            encode_stored_crc(file, new_archive, header->original_size,
                              {run.settings.text_mode, run.settings.euc_mode});
        end_on_failed_copy(stored);
        header->crc = stored.crc;
        plain_size = coded_size = static_cast<std::int32_t>(stored.copied);
        if (std::fflush(new_archive) != 0) fatal_error("Cannot write to temporary file", errno);
        end_position = tell_or_die(new_archive, "Cannot write to temporary file");
        // The compressed attempt may have run further than the stored data.
        if (ftruncate(fileno(new_archive), end_position) != 0)
            fatal_error("Cannot write to temporary file", errno);
        std::memcpy(header->method, methods[QZ0_METHOD_NUM].identifier.data(), METHOD_ID_LENGTH);
    }
    header->original_size = plain_size;
    header->packed_size = coded_size;

    seek_or_die(new_archive, header_position, "Cannot write to temporary file");
    write_header(new_archive, header, run.settings.generic_format);
    seek_or_die(new_archive, end_position, "Cannot write to temporary file");
}

namespace {

// At the turn of a directory whose members follow: what its listing left
// out. The listing was made when the directory was planned, without a
// word; the names cleaning left out as unusable, kept in the item, are
// reported now.
void report_listing(const AddItem& item, AddRun& run) {
    if (!item.listed) {
        warning("Cannot open directory", item.name.c_str(), item.listing_error);
        run.note_failure();
        return;
    }
    if (item.unusable.empty()) return;
    run.note_failure();
    for (const UnusableName& unusable : item.unusable) report_unusable(unusable);
}

} // namespace

std::FILE* append_item(const AddItem& item, std::FILE* old_archive, std::FILE* new_archive,
                       AddRun& run) {
    const Settings& settings = run.settings;
    const char* const name = item.name.c_str();
    if (item.kind == AddItem::Kind::unreachable) {
        error("Cannot access", name, item.error_number);
        run.note_failure();
        return old_archive;
    }
    if (item.cut > 0 && !run.told_of_cut_names) {
        message("Leading \"/\" and \"../\" are left out of stored names, as in", name, 0);
        run.told_of_cut_names = true;
    }
    if (item.kind == AddItem::Kind::members_only) {
        record_move_candidate(run, name, false, {});
        report_listing(item, run);
        return old_archive;
    }
    if (item.kind == AddItem::Kind::refused) {
        error(item.refusal.c_str(), name, item.error_number);
        record_move_candidate(run, name, false, {});
        run.note_failure();
        return old_archive;
    }
    const SourceFile& source = *item.source;
    const struct stat& status = source.status;
    const bool directory = item.directory();
    const bool symlink = item.symlink();
    EntryHeader header = item.header;

    OwnedStream file_owner;
    struct stat as_read = status;
    if (!directory && !symlink && !settings.noexec) {
        // The very file looked at, or nothing: its status is what removal
        // compares with.
        OpenedSource opened = open_source(source);
        if (opened.result == SourceOpen::changed) {
            error("Not added, it changed while it was opened:", name, 0);
            record_move_candidate(run, name, false, {});
            run.note_failure();
            return old_archive;
        }
        if (opened.result == SourceOpen::failed) {
            fatal_error(name, opened.error_number);
        }
        as_read = opened.status;
        file_owner.reset(fdopen(opened.fd.get(), "r"));
        if (file_owner == nullptr) fatal_error(name, errno);
        opened.fd.release();
    }
    std::FILE* const file = file_owner.get();
    // A regular file counts as archived whole when as many bytes were read
    // as it held when opened (or when its old entry was kept instead).
    bool archived_whole = true;

    bool same_name = false;
    long old_position = 0;
    EntryHeader old_header{};
    while (old_archive != nullptr) {
        old_position = tell_or_die(old_archive, "file read error\n");
        if (get_header(old_archive, &old_header, settings.noconvertcase) == 0) {
            // At the end: cmd_add, which owns the stream, closes it.
            old_archive = nullptr;
            break;
        }
        int order = strcmp_filename(old_header.name, header.name);
        if (order != 0 && entry_path(old_header) == entry_path(header)) order = 0;
        if (order < 0) {
            keep_old_entry(run, old_archive, new_archive, old_position, old_header);
            continue;
        }
        if (order == 0) {
            skip_entry_data(old_archive, old_header);
            same_name = true;
        } else {
            seek_or_die(old_archive, old_position, "file read error\n");
        }
        break;
    }

    if (settings.update_if_newer) {
        if (!same_name || replaces_entry(header.unix_stamp, old_header.unix_stamp)) {
            if (settings.noexec) {
                std::printf("ADD %s\n", shown_name(stdout, name).c_str());
            } else {
                run.walk_name = name;
                run.walk_ahead = item.ahead;
                add_one(file, new_archive, &header, run);
                archived_whole = file == nullptr || header.original_size == as_read.st_size;
            }
        } else if (!settings.noexec) {
            seek_or_die(old_archive, old_position, "file read error\n");
            copy_old_one(old_archive, new_archive, &old_header);
        }
    } else if (settings.noexec) {
        if (same_name)
            std::printf("REPLACE\n");
        else
            std::printf("ADD %s\n", shown_name(stdout, name).c_str());
    } else {
        run.walk_name = name;
        run.walk_ahead = item.ahead;
        add_one(file, new_archive, &header, run);
        archived_whole = file == nullptr || header.original_size == as_read.st_size;
    }
    // A file cut short counts as changed: removal keeps it.
    if (!archived_whole) as_read.st_size = -1;
    record_move_candidate(run, name, true, as_read);

    if (directory) report_listing(item, run);
    return old_archive;
}

std::FILE* append_planned(std::FILE* old_archive, std::FILE* new_archive, AddRun& run) {
    while (std::optional<AddItem> item = run.planner->take())
        old_archive = append_item(*item, old_archive, new_archive, run);
    return old_archive;
}

std::vector<std::string> find_update_files(std::FILE* old_archive, bool ignore_directory,
                                           bool noconvertcase) {
    long position = tell_or_die(old_archive, "file read error\n");
    std::vector<std::string> names;
    EntryHeader header{};
    struct stat status;
    while (get_header(old_archive, &header, noconvertcase)) {
        const std::uint16_t type = header.unix_mode & UNIX_FILE_TYPEMASK;
        if (type == UNIX_FILE_REGULAR || type == UNIX_FILE_DIRECTORY) {
            // The file extraction would write for the entry, never one
            // outside the current directory.
            std::string name = relative_name(header, ignore_directory);
            if (type == UNIX_FILE_DIRECTORY && !name.empty() && name.back() == '/') name.pop_back();
            if (has_dotdot_component(name)) {
                report_dotdot_in_path(name);
            } else if (!name.empty() && name != ".") {
                // Reached as extraction reaches it: no link followed in a
                // directory of the name.
                const OutputParent parent = find_output_parent(name, 0);
                if (parent.state == OutputParent::State::link)
                    report_link_in_path(name);
                else if (parent.state == OutputParent::State::found &&
                         fstatat(parent.directory.get(), parent.leaf.c_str(), &status, 0) == 0)
                    names.push_back(std::move(name));
            }
        }
        skip_entry_data(old_archive, header);
    }
    seek_or_die(old_archive, position, "file read error\n");
    return names;
}

namespace {

// True when `status` is that of the archive just written (or of the old one
// under its backup name): an operand naming the archive itself is added as
// it stood, but removing it afterwards would throw the new archive away.
bool is_the_archive(const AddRun& run, const struct stat& status) {
    for (const char* name :
         {static_cast<const char*>(run.names->new_archive_name), run.backup_name.c_str()}) {
        struct stat archive;
        if (name != nullptr && name[0] != '\0' && std::strcmp(name, "-") != 0 &&
            stat(name, &archive) == 0 && archive.st_dev == status.st_dev &&
            archive.st_ino == status.st_ino)
            return true;
    }
    return false;
}

// True when something below `directory` is excluded (--exclude), looked for
// in what is left of it: move keeps such a directory without a word.
bool holds_excluded(const char* directory, const AddRun& run) {
    const Settings& settings = run.settings;
    if (settings.exclude.empty()) return false;
    LeftOut everything_there = run.left_out;
    everything_there.exclude = {};
    const SystemResult<std::optional<GatheredNames>> members =
        find_files(directory, everything_there, settings.generic_format, false);
    if (!members.value) return false;
    const GatheredNames& listed = *members.value;
    for (std::size_t i = 0; i < listed.names.size(); ++i) {
        const std::string& member = listed.names[i];
        if (excluded_path(member, settings.exclude)) return true;
        if (S_ISDIR(listed.statuses[i].st_mode) && holds_excluded(member.c_str(), run)) return true;
    }
    return false;
}

} // namespace

void remove_one(const char* name, AddRun& run) {
    const Settings& settings = run.settings;
    // Reached as the adding walk reached it, and removed relative to the
    // directory it was looked at in: never through a link put in the way.
    if (run.member_depth == 0) run.typed_length = run.names_from_archive ? 0 : std::strlen(name);
    const SystemResult<std::optional<SourceFile>> looked = run.sources.look(name, run.typed_length);
    const std::optional<SourceFile>& source = looked.value;
    if (!source) {
        warning("Cannot access", name, looked.error);
        run.note_failure();
        return;
    }
    const struct stat status = source->status;
    const int parent = source->parent_fd();
    const char* const leaf = source->leaf.c_str();
    if (S_ISREG(status.st_mode) && is_the_archive(run, status)) {
        warning("Not removed, it is the archive:", name, 0);
        run.note_failure();
        return;
    }
    const auto candidate = run.move_candidates.find(name);
    if (candidate == run.move_candidates.end() || !candidate->second.archived) {
        warning("Not removed, it is not in the archive:", name, 0);
        run.note_failure();
        return;
    }
    if (!S_ISDIR(status.st_mode) && !unchanged_since_read(candidate->second.as_read, status)) {
        warning("Not removed, it changed while it was archived:", name, 0);
        run.note_failure();
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        const SystemResult<std::optional<GatheredNames>> members =
            find_files(name, run.left_out, settings.generic_format);
        if (members.value) {
            ++run.member_depth;
            remove_files(members.value->names, run);
            --run.member_depth;
        } else {
            warning("Cannot open directory", name, members.error);
            run.note_failure();
        }
        // What was excluded stays, and so does the directory that holds it.
        if (holds_excluded(name, run)) return;
        if (settings.noexec) {
            std::printf("REMOVE DIRECTORY %s\n", shown_name(stdout, name).c_str());
            return;
        }
        if ((source->leaf.empty() ? rmdir(name) : unlinkat(parent, leaf, AT_REMOVEDIR)) < 0) {
            warning("Cannot remove directory", name, errno);
            run.note_failure();
            return;
        }
    } else if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
        if (settings.noexec) {
            std::printf(S_ISREG(status.st_mode) ? "REMOVE FILE %s.\n"
                                                : "REMOVE SYMBOLIC LINK %s.\n",
                        shown_name(stdout, name).c_str());
            return;
        }
        if (unlinkat(parent, leaf, 0) < 0) {
            warning("Cannot remove", name, errno);
            run.note_failure();
            return;
        }
    } else {
        error("Cannot remove (not a file or directory)", name, 0);
        run.note_failure();
        return;
    }
    if (settings.verbose) std::printf("Removed %s.\n", shown_name(stdout, name).c_str());
}

void remove_files(std::span<const std::string> names, AddRun& run) {
    for (const std::string& name : names) remove_one(name.c_str(), run);
}

AddRun add_run_for(const Settings& settings, const char* archive_name) {
    // A new archive written to standard output that is no terminal goes
    // without progress lines and reports among it.
    const bool to_pipe = std::strcmp(archive_name, "-") == 0 && !isatty(STDOUT_FILENO);
    return AddRun{settings, settings.quiet || to_pipe};
}

int cmd_add(const Settings& settings, ArchiveNames& names, std::vector<std::string> files) {
    AddRun run = add_run_for(settings, names.archive_name);
    run.names = &names;
    const bool noexec = settings.noexec;
    const bool update_if_newer = settings.update_if_newer;

    if (!update_if_newer && files.empty()) {
        error("No files given in argument, do nothing.", "", 0);
        return exit_incomplete;
    }

    refuse_unreplaceable_archive(names);

    // The old archive, locked until the command ends (and with it a new
    // archive's directory when there is none yet). The stream is closed when
    // the command ends, however it ends; the merge below walks it through
    // `old_archive`, which becomes null at its end.
    LockedArchive locked = open_archive_to_rewrite(names, noexec, true);
    OwnedStream& old_owner = locked.stream;
    std::FILE* old_archive = old_owner.get();
    bool old_archive_opened = old_archive != nullptr;
    if (old_archive == nullptr) refuse_unreadable_archive(names.archive_name);
    if (update_if_newer && files.empty() && old_archive == nullptr)
        fatal_archive_open_failure(names.archive_name, locked.error);

    if (settings.new_archive && old_archive != nullptr) {
        old_owner.reset();
        old_archive = nullptr;
    }
    name_new_archive(names, old_archive);
    // With no old archive no stale entry can follow: no name is kept.
    run.merging = old_archive != nullptr;

    std::optional<ArchiveRewrite> rewrite;
    if (!noexec) rewrite.emplace(names, settings.extract_directory);
    std::FILE* const new_stream = rewrite ? rewrite->stream() : nullptr;
    run.left_out = LeftOut(names.archive_name);
    run.left_out.exclude = settings.exclude;
    if (rewrite) {
        run.left_out.temporary = true;
        run.left_out.temporary_device = rewrite->device();
        run.left_out.temporary_inode = rewrite->inode();
    }

    // Without operands, u takes its names from the archive.
    if (update_if_newer && files.empty()) {
        files = find_update_files(old_archive, settings.ignore_directory, settings.noconvertcase);
        run.names_from_archive = true;
    }

    GatheredNames cleaned = cleaning_files(drop_excluded(std::move(files), settings.exclude));
    if (!cleaned.unusable.empty()) run.note_failure();
    files = std::move(cleaned.names);
    // The merge with the old archive goes in the order of stored names.
    sort_by_stored_name(files, settings.generic_format != 0);
    if (files.empty()) {
        if (rewrite) rewrite->abandon();
        return run.status.exit_status();
    }

    plan_add(run, files);
    if (new_stream != nullptr) start_run_workers(run, old_archive);
    old_archive = append_planned(old_archive, new_stream, run);
    run.ahead.reset();
    run.encoder.set_pool(nullptr);
    run.pool.reset();

    if (old_archive != nullptr) {
        EntryHeader header{};
        for (;;) {
            long position = tell_or_die(old_archive, "file read error\n");
            if (get_header(old_archive, &header, settings.noconvertcase) == 0) break;
            keep_old_entry(run, old_archive, new_stream, position, header);
        }
    }
    old_owner.reset();

    long size = 0;
    if (rewrite) size = rewrite->finish();
    if (old_archive_opened) {
        run.backup_name = backup_name_of(names.archive_name);
        if (rewrite) rewrite->make_backup();
    }
    report_archive_name_if_different(names, run.quiet);
    if (rewrite) rewrite->commit(size);

    if (settings.delete_after_append) remove_files(files, run);
    return run.status.exit_status();
}

} // namespace kiv
