// Extract (x, e), test (t) and print (p): one walk over the archive and one
// routine per selected entry.
//
// Safety invariants of extraction, on top of the output path rules:
// - every output path is relative to the current or the extraction
//   directory, and a name with a ".." component is refused;
// - nothing is written, made or given attributes through a symbolic link
//   standing in a directory component that comes from the entry's name:
//   every output path is walked from a directory descriptor and its last
//   component handled relative to its parent (commands/output_path.h), so a
//   rename racing the extraction cannot redirect it;
// - an output file is created afresh (O_EXCL | O_NOFOLLOW) after the old one
//   is removed, so a link at its own name is never followed, and gets its
//   attributes through its own descriptor (commands/attributes.h);
// - directory attributes wait until the walk is over, so that a directory
//   stored read-only still receives its members and keeps its stored time;
//   they are applied after walking the path again the same way;
// - the extraction directory itself (an entry "./", "/" or "") never gets
//   an entry's attributes.
#include "commands/extract.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/decode.h"
#include "commands/ahead_output.h"
#include "commands/attributes.h"
#include "commands/decode_driver.h"
#include "commands/decode_file.h"
#include "commands/output_path.h"
#include "commands/progress.h"
#include "common/cleanup.h"
#include "common/messages.h"
#include "common/ordered_pipeline.h"
#include "common/patmatch.h"
#include "common/run_status.h"
#include "format/archive_open.h"

namespace kiv {

namespace {

enum class EntryKind { regular, directory, symlink, unknown };

constexpr const char* overwrite_question = "OverWrite ?(Yes/[No]/All/Skip)";
constexpr const char* overwrite_answers = "YyNnAaSs\n";

EntryKind kind_of(const EntryHeader& header, int method) {
    const unsigned type = header.unix_mode & UNIX_FILE_TYPEMASK;
    if (type == UNIX_FILE_SYMLINK) return EntryKind::symlink;
    if (type == UNIX_FILE_REGULAR && method != QZD_METHOD_NUM) return EntryKind::regular;
    if (type == UNIX_FILE_DIRECTORY || method == QZD_METHOD_NUM) return EntryKind::directory;
    return EntryKind::unknown;
}

// Entries of up to this many bytes are spooled in memory.
constexpr std::uint32_t memory_spool_limit = std::uint32_t{1} << 20;

// Copies up to `size` bytes of an entry's data from a stream that cannot
// seek, so that a decoder reading any part of them leaves the walk exactly
// at the next header: into `memory` (which must outlive the stream
// returned) for a small entry, else into an anonymous file. Null when no
// spool can be made.
std::FILE* spool_entry_data(std::FILE* stream, std::uint32_t size,
                            std::vector<unsigned char>& memory) {
    if (size <= memory_spool_limit) {
        // One byte more than the data, so that even an empty entry has a
        // buffer to open.
        memory.resize(std::size_t{size} + 1);
        const std::size_t got = std::fread(memory.data(), 1, size, stream);
        return fmemopen(memory.data(), got, "r");
    }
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
    if (on)
        install_interrupt_handler();
    else
        default_interrupt_handling();
}

// The newer-file rule after the answer Skip: true when the existing object
// is not older than the entry (so the entry is skipped).
bool existing_is_not_older(const struct stat& status, const EntryHeader& header) {
    return static_cast<long long>(status.st_mtime) >= static_cast<long long>(header.unix_stamp);
}

// What stands at the last component of `parent`, if anything: `follow` says
// whether a link there counts by its target or by itself.
bool existing_status(const OutputParent& parent, bool follow, struct stat& status) {
    if (parent.state != OutputParent::State::found) return false;
    const int saved_errno = errno;
    const int found = parent.leaf.empty() ? fstat(parent.directory.get(), &status)
                                          : fstatat(parent.directory.get(), parent.leaf.c_str(),
                                                    &status, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    errno = saved_errno;
    return found == 0;
}

// The overwrite decision for an entry that would be written at `path` (whose
// parent has been walked): the question while no Skip answer has been given,
// afterwards the newer-file rule (an existing file not older than the entry
// is kept). `follow_link` says whether a link standing at `path` counts by
// its target (files) or by itself (symbolic links) for that rule. `done`
// means the entry is to be written.
Outcome may_write(ExtractRun& run, const std::string& path, const OutputParent& parent,
                  const EntryHeader& header, bool follow_link) {
    if (run.skip_flg == 0) {
        struct stat status;
        const bool exists = existing_status(parent, true, status);
        bool not_a_file = false;
        if (inquire_extract_status(run, path.c_str(), exists ? &status : nullptr, &not_a_file) ==
                0 &&
            !run.force)
            return not_a_file ? Outcome::failed : Outcome::passed_by;
    }
    if (run.skip_flg == 1) {
        struct stat status;
        if (existing_status(parent, follow_link, status) && !run.force &&
            existing_is_not_older(status, header)) {
            if (!run.settings.quiet)
                std::printf("%s : Skipped...\n", shown_name(stdout, path).c_str());
            return Outcome::passed_by;
        }
    }
    return Outcome::done;
}

// The directory in which the last component of `path` is to be made: the
// walked parent, or the one reached by making the missing directories
// (reported). Invalid on failure, with errno as opening the file would set.
Descriptor directory_for(OutputParent& parent, const std::string& path, std::size_t name_start,
                         bool verbose) {
    switch (parent.state) {
    case OutputParent::State::found:
        return std::move(parent.directory);
    case OutputParent::State::missing:
    case OutputParent::State::not_directory: {
        Descriptor made = make_output_directories(path, name_start, parent.leaf_begin, verbose);
        if (!made.valid()) errno = parent.state == OutputParent::State::missing ? ENOENT : ENOTDIR;
        return made;
    }
    default:
        errno = parent.error_number;
        return Descriptor();
    }
}

// Removes what stands at `name` in `directory` (a link itself, never its
// target; an empty directory as well).
void remove_existing(int directory, const std::string& name) {
    const int saved_errno = errno;
    if (unlinkat(directory, name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
        unlinkat(directory, name.c_str(), AT_REMOVEDIR);
    errno = saved_errno;
}

// Creates the output file afresh in `directory` and registers it for the
// interrupt handler; -1 when it cannot be made.
int create_output_file(const Descriptor& directory, const std::string& leaf) {
    if (!directory.valid()) return -1;
    if (leaf.empty() || leaf.size() >= sizeof cleanup_registry.extracting_name) {
        errno = leaf.empty() ? EISDIR : ENAMETOOLONG;
        return -1;
    }
    const sigset_t previous = block_interrupts();
    const int fd = openat(directory.get(), leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        std::memcpy(cleanup_registry.extracting_name, leaf.c_str(), leaf.size() + 1);
        cleanup_registry.extracting_directory = directory.get();
        remove_extracting_file_when_interrupt = 1;
    }
    release_interrupts(previous);
    return fd;
}

void forget_output_file() {
    const sigset_t previous = block_interrupts();
    remove_extracting_file_when_interrupt = 0;
    cleanup_registry.extracting_directory = -1;
    cleanup_registry.extracting_name[0] = '\0';
    release_interrupts(previous);
}

// Drops the output file's registration however the entry ends: a fatal
// error unwinding past it must not leave the registry naming a directory
// descriptor that has been closed (or reused by a later open). Made after
// the directory's descriptor, so it ends first.
class OutputRegistration {
  public:
    OutputRegistration() = default;
    OutputRegistration(const OutputRegistration&) = delete;
    OutputRegistration& operator=(const OutputRegistration&) = delete;
    ~OutputRegistration() { forget_output_file(); }
};

Outcome extract_regular(ExtractRun& run, std::FILE* archive, const EntryHeader& header, int method,
                        const std::string& path, std::size_t name_start) {
    const Settings& settings = run.settings;
    const bool output_to_stdout = settings.output_to_stdout;
    const bool verify_mode = settings.verify_mode;
    run.writing_path = path;
    writting_filename = run.writing_path.data();
    std::uint16_t decoded_crc = 0;
    Descriptor written; // the output file, kept for its attributes
    OwnedStream output; // the output file being written

    if (output_to_stdout || verify_mode) {
        if (settings.noexec) {
            std::printf("%s %s\n", verify_mode ? "VERIFY" : "EXTRACT",
                        shown_name(stdout, path).c_str());
            return Outcome::done;
        }
        DecodeOptions decoding = decode_options(settings);
        if (output_to_stdout) {
            if (!settings.quiet)
                std::printf("::::::::\n%s\n::::::::\n", shown_name(stdout, path).c_str());
            decoding.quiet = true; // no progress line among the data
        } else {
            decoding.quiet = false; // the test always shows its progress line
        }
        decoded_crc = decode_lzhuf(archive, stdout, header.original_size, header.packed_size,
                                   path.c_str(), method, decoding);
    } else {
        OutputParent parent = find_output_parent(path, name_start);
        if (parent.state == OutputParent::State::link) {
            report_link_in_path(path);
            return Outcome::failed;
        }
        const Outcome decision = may_write(run, path, parent, header, true);
        if (decision != Outcome::done) return decision;
        if (settings.noexec) return Outcome::done;

        set_interrupt_handling(true);
        if (parent.state == OutputParent::State::found && !parent.leaf.empty())
            remove_existing(parent.directory.get(), parent.leaf);
        const Descriptor directory = directory_for(parent, path, name_start, settings.verbose);
        const OutputRegistration registration;
        const int fd = create_output_file(directory, parent.leaf);
        if (fd >= 0) {
            written = Descriptor(dup(fd));
            output.reset(fdopen(fd, "w"));
            if (output == nullptr) {
                const int open_errno = errno;
                close(fd);
                errno = open_errno;
            }
        }
        const bool opened = output != nullptr;
        if (opened) {
            decoded_crc =
                decode_lzhuf(archive, output.get(), header.original_size, header.packed_size,
                             path.c_str(), method, decode_options(settings));
            output.reset();
        } else {
            error("Cannot extract", path.c_str(), errno);
        }
        set_interrupt_handling(false);
        if (!opened) return Outcome::failed;
    }

    Outcome outcome = Outcome::done;
    if (header.crc_present && decoded_crc != header.crc) {
        error("CRC error", path.c_str(), 0);
        outcome = Outcome::failed;
    }
    if (written.valid()) restore_attributes(written.get(), header);
    return outcome;
}

Outcome extract_symlink(ExtractRun& run, const EntryHeader& header, const std::string& path,
                        std::size_t name_start) {
    const bool silent = run.settings.quiet;
    const std::size_t bar = path.find('|');
    const std::string link_path = path.substr(0, bar);
    std::string target;
    if (bar != std::string::npos) target = path.substr(bar + 1, path.find('|', bar + 1) - bar - 1);

    OutputParent parent = find_output_parent(link_path, name_start);
    if (parent.state == OutputParent::State::link) {
        report_link_in_path(link_path);
        return Outcome::failed;
    }
    const Outcome decision = may_write(run, link_path, parent, header, false);
    if (decision != Outcome::done) return decision;

    bool made = false;
    Descriptor directory;
    if (bar != std::string::npos) {
        if (parent.state == OutputParent::State::found) {
            if (!parent.leaf.empty()) remove_existing(parent.directory.get(), parent.leaf);
            directory = std::move(parent.directory);
        } else if (parent.state == OutputParent::State::missing) {
            // Missing directories above the link are made as for files.
            directory = make_output_directories(link_path, name_start, parent.leaf_begin,
                                                run.settings.verbose);
            if (!directory.valid()) errno = ENOENT;
        } else {
            errno =
                parent.state == OutputParent::State::not_directory ? ENOTDIR : parent.error_number;
        }
        if (directory.valid())
            made = symlinkat(target.c_str(), directory.get(), parent.leaf.c_str()) == 0;
    } else {
        // No target: the link cannot be made, and what stands there is kept.
        errno = 0;
    }
    if (!made && !silent) warning("Can't make Symbolic Link : ", link_path.c_str(), errno);
    if (!silent)
        std::printf("Symbolic Link %s -> %s\n", shown_name(stdout, link_path).c_str(),
                    shown_name(stdout, target).c_str());
    if (!made) return Outcome::failed;
    restore_link_attributes(directory.get(), parent.leaf.c_str(), header);
    return Outcome::done;
}

Outcome extract_directory_entry(ExtractRun& run, const EntryHeader& header, const std::string& path,
                                std::size_t name_start, bool verbose) {
    if (find_output_parent(path, name_start).state == OutputParent::State::link) {
        report_link_in_path(path);
        return Outcome::failed;
    }
    // The directory part is made: all of "d/", only "a" of "a/b".
    const std::size_t last_slash = path.rfind('/');
    if (last_slash == std::string::npos || last_slash == 0) {
        message("Why?", "ROOT", 0);
        return Outcome::failed;
    }
    if (!make_output_directories(path, name_start, last_slash, verbose).valid())
        return Outcome::failed;
    run.pending_directories.push_back(PendingDirectory{path, name_start, header});
    return Outcome::done;
}

std::size_t depth_of(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Gives every directory made during the walk its stored attributes, deepest
// first, through a descriptor opened by walking its path again: a link that
// has since taken its place or one of its parents' is not followed.
void apply_directory_attributes(ExtractRun& run) {
    std::vector<PendingDirectory> directories;
    directories.swap(run.pending_directories);
    std::stable_sort(directories.begin(), directories.end(),
                     [](const PendingDirectory& a, const PendingDirectory& b) {
                         return depth_of(a.path) > depth_of(b.path);
                     });
    for (const PendingDirectory& directory : directories) {
        if (is_base_directory(directory.path, directory.name_start)) continue;
        const OutputParent parent = find_output_parent(directory.path, directory.name_start);
        if (parent.state != OutputParent::State::found) continue;
        const int saved_errno = errno;
        const Descriptor opened(openat(parent.directory.get(), parent.leaf.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        errno = saved_errno;
        if (opened.valid()) restore_attributes(opened.get(), directory.header);
    }
}

// A fatal error that ends the walk early still leaves the directories made
// so far with their attributes, and no output path registered with the
// interrupt handler once the run's copy of it is gone.
class WalkEnd {
  public:
    explicit WalkEnd(ExtractRun& run) : run_(run) {}
    WalkEnd(const WalkEnd&) = delete;
    WalkEnd& operator=(const WalkEnd&) = delete;
    ~WalkEnd() {
        const sigset_t previous = block_interrupts();
        if (writting_filename == run_.writing_path.data()) writting_filename = nullptr;
        release_interrupts(previous);
        try {
            apply_directory_attributes(run_);
        } catch (...) {
            // Already ending with an error: the attributes are left.
        }
    }

  private:
    ExtractRun& run_;
};

// --- Several entries at once ---
//
// With more than one thread, an archive file (not a pipe) is tested or
// extracted by workers that decode entries while this thread walks on.
// Everything that touches names stays on this thread, in entry order. An
// entry whose handling is certain to be silent is prepared at once: with t
// any regular file; otherwise a regular file whose output path walks to an
// existing directory where nothing stands yet (its output file is created
// and registered, its data handed to a worker), and a directory whose parent
// exists (made now, its attributes waiting as always). Every other entry,
// anything that might print, ask or refuse, waits until every entry before
// it has had its turn, and is then handled as with one thread. An entry's
// turn shows what one thread shows for it: its progress line (redrawn while
// it is still being decoded), its messages and "CRC error"; then its
// attributes are set. So the output, the files made and the answers to
// questions are those of one thread.

// One regular file handed to a worker.
struct AheadEntry {
    EntryHeader header;
    std::string path;
    std::optional<AheadOutput> output; // none when testing
    std::shared_ptr<std::atomic<std::int64_t>> progress;
};

class ExtractAhead {
  public:
    ExtractAhead(ExtractRun& run, std::FILE* archive, RunStatus& status)
        : run_(run), archive_(archive), status_(status),
          pipeline_(
              run.settings.threads,
              std::min<std::size_t>(2 * std::size_t{run.settings.threads}, CLEANUP_AHEAD_FILES)) {}
    ~ExtractAhead() {
        pipeline_.cancel();
        // Joined before the outputs of entries that never had their turn go.
    }

    // One selected entry; the archive stands at its data, at `offset`.
    void handle(EntryHeader& header, long offset) {
        // Room first, so that an output made now always has a slot of the
        // clean-up registry.
        while (!pipeline_.has_room()) turn();
        AheadEntry entry;
        switch (prepare(header, entry)) {
        case Plan::done:
            status_.note(Outcome::done);
            return;
        case Plan::in_turn:
            finish();
            status_.note(extract_one(run_, archive_, &header));
            return;
        case Plan::decode:
            break;
        }
        const int method = method_number_of(header);
        const int archive_fd = fileno(archive_);
        const int output_fd = entry.output ? entry.output->fd() : -1;
        const TextConversion conversion{run_.settings.text_mode, run_.settings.euc_mode};
        const std::int32_t coded = header.packed_size;
        const std::int32_t plain = header.original_size;
        entry.progress = std::make_shared<std::atomic<std::int64_t>>(0);
        const auto progress = entry.progress;
        entry.header = header;
        waiting_.push_back(std::move(entry));
        pipeline_.submit([=](std::stop_token, unsigned) {
            return decode_file(archive_fd, offset, coded, plain, method, output_fd, conversion,
                               *progress);
        });
    }

    // Every entry handed out has had its turn; after a fatal error in one of
    // them, the later ones never get it.
    void finish() {
        while (!failed_ && !waiting_.empty()) turn();
    }

  private:
    enum class Plan { done, in_turn, decode };

    Plan prepare(const EntryHeader& header, AheadEntry& entry) {
        const Settings& settings = run_.settings;
        if (settings.noexec) return Plan::in_turn;
        const int method = method_number_of(header);
        const EntryKind kind = kind_of(header, method);
        const std::string name = relative_name(header, settings.ignore_directory);
        std::size_t name_start = 0;
        std::string path;
        if (settings.extract_directory != nullptr) {
            path = std::string(settings.extract_directory) + "/";
            name_start = path.size();
        }
        path += name;
        // The checks of extract_one that report, in its order.
        const std::string examined =
            kind == EntryKind::symlink ? name.substr(0, name.find('|')) : name;
        if (has_dotdot_component(examined) || method < 0 || kind == EntryKind::unknown)
            return Plan::in_turn;
        if (kind != EntryKind::regular) {
            if (settings.ignore_directory || settings.verify_mode) return Plan::done;
            if (kind == EntryKind::symlink) return Plan::in_turn;
            return make_directory_silently(header, path, name_start) ? Plan::done : Plan::in_turn;
        }
        entry.path = path;
        if (settings.verify_mode) return Plan::decode;
        OutputParent parent = find_output_parent(path, name_start);
        if (parent.state != OutputParent::State::found || parent.leaf.empty()) return Plan::in_turn;
        struct stat status;
        const int saved_errno = errno;
        const bool standing = fstatat(parent.directory.get(), parent.leaf.c_str(), &status,
                                      AT_SYMLINK_NOFOLLOW) == 0 ||
                              errno != ENOENT;
        errno = saved_errno;
        if (standing) return Plan::in_turn;
        set_interrupt_handling(true);
        std::optional<AheadOutput> created =
            AheadOutput::create(parent.directory.get(), parent.leaf, path);
        errno = saved_errno;
        if (!created) return Plan::in_turn;
        entry.output.emplace(std::move(*created));
        return Plan::decode;
    }

    // A directory entry made as extract_directory_entry makes it, when that
    // is certain to report nothing: its directory part's parent exists and
    // the last level exists as a directory or can be made.
    bool make_directory_silently(const EntryHeader& header, const std::string& path,
                                 std::size_t name_start) {
        if (run_.settings.verbose) return false;
        if (find_output_parent(path, name_start).state == OutputParent::State::link) return false;
        const std::size_t last_slash = path.rfind('/');
        if (last_slash == std::string::npos || last_slash == 0) return false;
        const std::string directory = path.substr(0, last_slash);
        if (is_base_directory(directory, name_start)) return false;
        const OutputParent parent = find_output_parent(directory, name_start);
        if (parent.state != OutputParent::State::found || parent.leaf.empty()) return false;
        const int saved_errno = errno;
        struct stat status;
        bool made =
            fstatat(parent.directory.get(), parent.leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                ? S_ISDIR(status.st_mode)
                : errno == ENOENT &&
                      mkdirat(parent.directory.get(), parent.leaf.c_str(), 0777) == 0;
        errno = saved_errno;
        if (made) run_.pending_directories.push_back(PendingDirectory{path, name_start, header});
        return made;
    }

    // The oldest entry's turn.
    void turn() {
        AheadEntry& entry = waiting_.front();
        const Settings& settings = run_.settings;
        const bool testing = settings.verify_mode;
        const int method = method_number_of(entry.header);
        const int block = decode_progress_block(method);
        // The test always shows its progress line.
        ProgressLine progress(!testing && settings.quiet, settings.quiet_mode);
        progress.start(entry.path.c_str(), entry.header.original_size,
                       testing ? "Testing " : "Melting ", block);
        DecodedEntry decoded;
        try {
            while (!pipeline_.wait_next_for(std::chrono::milliseconds(100)))
                progress.advance(static_cast<std::int32_t>(entry.progress->load()));
            decoded = pipeline_.next();
        } catch (...) {
            // As with one thread, the marks drawn up to a fatal error stay,
            // and so does the file it was writing.
            progress.advance(static_cast<std::int32_t>(entry.progress->load()));
            if (entry.output) entry.output->keep();
            waiting_.pop_front();
            failed_ = true;
            throw;
        }
        progress.advance(static_cast<std::int32_t>(decoded.transferred));
        for (int i = 0; i < decoded.bad_tables; ++i) {
            error("make_table()", "Bad table (5)\n", 0);
        }
        progress.finish(entry.path.c_str(), testing ? "Tested  " : "Melted  ");
        Outcome outcome = Outcome::done;
        if (entry.header.crc_present && decoded.crc != entry.header.crc) {
            error("CRC error", entry.path.c_str(), 0);
            outcome = Outcome::failed;
        }
        if (entry.output) {
            restore_attributes(entry.output->fd(), entry.header);
            entry.output->keep();
        }
        status_.note(outcome);
        waiting_.pop_front();
    }

    ExtractRun& run_;
    std::FILE* archive_;
    RunStatus& status_;
    bool failed_ = false;            // an entry's decoding ended the command
    std::deque<AheadEntry> waiting_; // the entries in the pipeline, in its order
    OrderedPipeline<DecodedEntry> pipeline_;
};

} // namespace

Outcome extract_one(ExtractRun& run, std::FILE* archive, EntryHeader* header) {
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
        report_dotdot_in_path(path);
        return Outcome::failed;
    }
    if (method < 0) {
        error("Unknown method skiped ...", path.c_str(), 0);
        return Outcome::failed;
    }

    if (kind == EntryKind::regular)
        return extract_regular(run, archive, *header, method, path, name_start);
    if (kind == EntryKind::unknown) {
        // Nothing is created, so no attributes are given to the path either.
        error("Unknown information", path.c_str(), 0);
        return Outcome::failed;
    }
    if (settings.ignore_directory || settings.verify_mode) return Outcome::done;
    if (settings.noexec) {
        if (!settings.quiet)
            std::printf("EXTRACT %s (directory)\n", shown_name(stdout, path).c_str());
        return Outcome::done;
    }
    if (settings.output_to_stdout) return Outcome::done;
    if (kind == EntryKind::symlink) return extract_symlink(run, *header, path, name_start);
    return extract_directory_entry(run, *header, path, name_start, settings.verbose);
}

namespace {

// The walk over the entries, each selected one handled at once or, with
// `ahead`, by it.
void walk_entries(ExtractRun& run, std::FILE* archive, const FileList& files, bool seekable,
                  RunStatus& status, std::vector<unsigned char>& spooled,
                  std::optional<ExtractAhead>& ahead) {
    EntryHeader header;
    while (get_header(archive, &header, run.settings.noconvertcase)) {
        const std::uint32_t length = data_length(header);
        if (!need_file(header.name, files)) {
            skip_entry_data(archive, length, seekable);
            continue;
        }
        if (seekable) {
            const long start = std::ftell(archive);
            if (ahead)
                ahead->handle(header, start);
            else
                status.note(extract_one(run, archive, &header));
            std::fseek(archive, start + static_cast<long>(length), SEEK_SET);
        } else {
            OwnedStream spool(spool_entry_data(archive, length, spooled));
            if (spool != nullptr) {
                status.note(extract_one(run, spool.get(), &header));
                spool.reset();
            } else {
                // Without a spool file the entry is decoded straight from the
                // pipe; a decoder must then read exactly its data.
                status.note(extract_one(run, archive, &header));
            }
        }
    }
}

} // namespace

int cmd_extract(const Settings& settings, ArchiveNames& names, const FileList& files) {
    ExtractRun run(settings);
    const WalkEnd walk_end(run);

    OwnedStream archive_owner(open_old_archive(names, true));
    std::FILE* const walk_archive = archive_owner.get();
    if (walk_archive == nullptr) fatal_archive_open_failure(names.archive_name);
    if (archive_is_msdos_sfx1(names.archive_name)) skip_msdos_sfx1_code(walk_archive);
    const bool seekable = std::fseek(walk_archive, 0, SEEK_CUR) == 0;
    errno = 0;

    RunStatus status;
    std::vector<unsigned char> spooled; // the data of a small entry read from a pipe
    // Several entries at once from an archive file, but not for p, whose
    // output is one stream, nor for n, which only reports.
    std::optional<ExtractAhead> ahead;
    if (settings.threads > 1 && seekable && !settings.output_to_stdout && !settings.noexec)
        ahead.emplace(run, walk_archive, status);
    try {
        walk_entries(run, walk_archive, files, seekable, status, spooled, ahead);
    } catch (...) {
        // The entries before a fatal error are finished first, as with one
        // thread; an error among them comes first.
        if (ahead) ahead->finish();
        throw;
    }
    if (ahead) {
        ahead->finish();
        ahead.reset();
        set_interrupt_handling(false);
    }
    archive_owner.reset();
    apply_directory_attributes(run);
    return status.exit_status();
}

int inquire_extract(ExtractRun& run, const char* path, bool* not_a_file) {
    struct stat status;
    const int saved_errno = errno;
    const bool exists = stat(path, &status) == 0;
    errno = saved_errno;
    return inquire_extract_status(run, path, exists ? &status : nullptr, not_a_file);
}

int inquire_extract_status(ExtractRun& run, const char* path, const struct stat* existing,
                           bool* not_a_file) {
    const bool noexec = run.settings.noexec;
    run.skip_flg = 0;
    if (not_a_file != nullptr) *not_a_file = false;
    if (existing == nullptr) {
        if (noexec) std::printf("EXTRACT %s\n", shown_name(stdout, path).c_str());
        return 1;
    }
    if (!S_ISREG(existing->st_mode)) {
        error("Already exist (not a file)", path, 0);
        if (not_a_file != nullptr) *not_a_file = true;
        return 0;
    }
    if (noexec) {
        std::printf("EXTRACT %s but file is exist.\n", shown_name(stdout, path).c_str());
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
        run.force = true;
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
        std::fprintf(stderr, "%s %s ", shown_name(stderr, name).c_str(), question);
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
        message("Why?", "ROOT", 0);
        return 0;
    }
    return make_output_directories(path, 0, static_cast<std::size_t>(last_slash - path), verbose)
                   .valid()
               ? 1
               : 0;
}

std::FILE* open_with_make_path(const char* path, bool verbose) {
    const std::string output = path;
    OutputParent parent = find_output_parent(output, 0);
    Descriptor directory;
    if (parent.state == OutputParent::State::found)
        directory = std::move(parent.directory);
    else if (parent.state != OutputParent::State::link)
        directory = make_output_directories(output, 0, parent.leaf_begin, verbose);
    else
        errno = ELOOP;
    int fd = -1;
    if (directory.valid())
        fd = openat(directory.get(), parent.leaf.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    std::FILE* stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (stream == nullptr) {
        const int open_errno = errno;
        if (fd >= 0) close(fd);
        error("Cannot extract", path, open_errno);
    }
    return stream;
}

void adjust_info(const char* path, const EntryHeader* header) {
    const bool link = (header->unix_mode & UNIX_FILE_TYPEMASK) == UNIX_FILE_SYMLINK;
    const int saved_errno = errno;
    const OutputParent parent = find_output_parent(path, std::strlen(path));
    if (parent.state == OutputParent::State::found) {
        if (link) {
            restore_link_attributes(parent.directory.get(), parent.leaf.c_str(), *header);
        } else {
            const Descriptor opened(openat(parent.directory.get(),
                                           parent.leaf.empty() ? "." : parent.leaf.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (opened.valid()) restore_attributes(opened.get(), *header);
        }
    }
    errno = saved_errno;
}

} // namespace kiv
