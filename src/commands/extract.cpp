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
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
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
#include "format/archive_window.h"
#include "format/methods.h"

namespace kiv {

namespace {

using EntryKind = HeaderKind;

constexpr const char* overwrite_question = "OverWrite ?(Yes/[No]/All/Skip)";
constexpr const char* overwrite_answers = "YyNnAaSs\n";

EntryKind kind_of(const EntryHeader& header, int method) {
    return header_kind(header, method);
}

// What the name and method of an entry refuse, in the order of the checks.
enum class EntryProblem { none, dotdot, unknown_method, unknown_kind };

// An entry's output path and kind, as every way of handling it sees them.
struct EntryPath {
    int method = 0;
    EntryKind kind = EntryKind::unknown;
    std::string name; // relative
    std::string path; // with the extraction directory
    std::size_t name_start = 0;
    EntryProblem problem = EntryProblem::none;
};

EntryPath entry_path(const Settings& settings, const EntryHeader& header) {
    EntryPath target;
    target.method = method_number_of(header);
    target.kind = kind_of(header, target.method);
    target.name = relative_name(header, settings.ignore_directory);
    if (settings.extract_directory != nullptr) {
        target.path = std::string(settings.extract_directory) + "/";
        target.name_start = target.path.size();
    }
    target.path += target.name;
    std::string_view examined = target.name;
    if (target.kind == EntryKind::symlink) examined = examined.substr(0, examined.find('|'));
    if (has_dotdot_component(examined))
        target.problem = EntryProblem::dotdot;
    else if (target.method < 0)
        target.problem = EntryProblem::unknown_method;
    else if (target.kind == EntryKind::unknown)
        target.problem = EntryProblem::unknown_kind;
    return target;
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
    const int found = parent.leaf.empty() ? fstat(parent.directory.get(), &status)
                                          : fstatat(parent.directory.get(), parent.leaf.c_str(),
                                                    &status, follow ? 0 : AT_SYMLINK_NOFOLLOW);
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
// (reported). Invalid on failure, with the reason opening the file would
// give.
SystemResult<Descriptor> directory_for(OutputParent& parent, const std::string& path,
                                       std::size_t name_start, bool verbose) {
    switch (parent.state) {
    case OutputParent::State::found:
        return {std::move(parent.directory), 0};
    case OutputParent::State::missing:
    case OutputParent::State::not_directory: {
        Descriptor made =
            make_output_directories(path, name_start, parent.leaf_begin, verbose).value;
        const int reason = made.valid()                                   ? 0
                           : parent.state == OutputParent::State::missing ? ENOENT
                                                                          : ENOTDIR;
        return {std::move(made), reason};
    }
    default:
        return {Descriptor(), parent.error_number};
    }
}

// Removes what stands at `name` in `directory` (a link itself, never its
// target; an empty directory as well).
void remove_existing(int directory, const std::string& name) {
    if (unlinkat(directory, name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
        unlinkat(directory, name.c_str(), AT_REMOVEDIR);
}

// Creates the output file afresh in `directory` and registers it for the
// interrupt handler and the fatal path, under `shown` in messages, with a
// descriptor of the directory of the registry's own; -1 with the reason
// when it cannot be made.
SystemResult<int> create_output_file(const Descriptor& directory, const std::string& leaf,
                                     const std::string& shown) {
    if (leaf.empty() || leaf.size() >= sizeof cleanup_registry.extracting_name)
        return {-1, leaf.empty() ? EISDIR : ENAMETOOLONG};
    const int own_directory = fcntl(directory.get(), F_DUPFD_CLOEXEC, 0);
    if (own_directory < 0) return {-1, errno};
    const sigset_t previous = block_interrupts();
    const int fd = openat(own_directory, leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int open_errno = fd < 0 ? errno : 0;
    if (fd >= 0) {
        std::memcpy(cleanup_registry.extracting_name, leaf.c_str(), leaf.size() + 1);
        const std::size_t shown_length =
            std::min(shown.size(), sizeof cleanup_registry.extracting_shown - 1);
        std::memcpy(cleanup_registry.extracting_shown, shown.data(), shown_length);
        cleanup_registry.extracting_shown[shown_length] = '\0';
        cleanup_registry.extracting_directory = own_directory;
        remove_extracting_file_when_interrupt = 1;
    }
    release_interrupts(previous);
    if (fd < 0) close(own_directory);
    return {fd, open_errno};
}

// The output file's turn is over: it stays, its registration goes.
void forget_output_file() {
    const sigset_t previous = block_interrupts();
    const int directory = cleanup_registry.extracting_directory;
    remove_extracting_file_when_interrupt = 0;
    cleanup_registry.extracting_directory = -1;
    cleanup_registry.extracting_name[0] = '\0';
    cleanup_registry.extracting_shown[0] = '\0';
    release_interrupts(previous);
    if (directory >= 0) close(directory);
}

// Drops the output file's registration when the entry is over, except when
// an error unwinds past it: the file is then half written, and the fatal
// path removes it through the registration (whose directory descriptor is
// the registry's own).
class OutputRegistration {
  public:
    OutputRegistration() = default;
    OutputRegistration(const OutputRegistration&) = delete;
    OutputRegistration& operator=(const OutputRegistration&) = delete;
    ~OutputRegistration() {
        if (std::uncaught_exceptions() == unwinding_) forget_output_file();
    }

  private:
    int unwinding_ = std::uncaught_exceptions();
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
        const SystemResult<Descriptor> directory =
            directory_for(parent, path, name_start, settings.verbose);
        const OutputRegistration registration;
        const SystemResult<int> created =
            directory.value.valid() ? create_output_file(directory.value, parent.leaf, path)
                                    : SystemResult<int>{-1, directory.error};
        int reason = created.error;
        if (created.value >= 0) {
            written = Descriptor(dup(created.value));
            output.reset(fdopen(created.value, "w"));
            if (output == nullptr) {
                reason = errno;
                close(created.value);
            }
        }
        const bool opened = output != nullptr;
        if (opened) {
            decoded_crc =
                decode_lzhuf(archive, output.get(), header.original_size, header.packed_size,
                             path.c_str(), method, decode_options(settings));
            output.reset();
        } else {
            error("Cannot extract", path.c_str(), reason);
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
    int reason = 0; // no target: the link cannot be made, and what stands there is kept
    Descriptor directory;
    if (bar != std::string::npos) {
        if (parent.state == OutputParent::State::found) {
            if (!parent.leaf.empty()) remove_existing(parent.directory.get(), parent.leaf);
            directory = std::move(parent.directory);
        } else if (parent.state == OutputParent::State::missing) {
            // Missing directories above the link are made as for files.
            directory = make_output_directories(link_path, name_start, parent.leaf_begin,
                                                run.settings.verbose)
                            .value;
            if (!directory.valid()) reason = ENOENT;
        } else {
            reason =
                parent.state == OutputParent::State::not_directory ? ENOTDIR : parent.error_number;
        }
        if (directory.valid()) {
            made = symlinkat(target.c_str(), directory.get(), parent.leaf.c_str()) == 0;
            if (!made) reason = errno;
        }
    }
    if (!made && !silent) warning("Can't make Symbolic Link : ", link_path.c_str(), reason);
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
    if (!make_output_directories(path, name_start, last_slash, verbose).value.valid())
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
        const Descriptor opened(openat(parent.directory.get(), parent.leaf.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// --- The planner ---
//
// An archive file (not a pipe) is tested or extracted by a planner on the
// command's thread and jobs that do the bytes work: on workers with several
// threads, on this thread with one, through the same code. The planner
// walks the entries in order. An entry whose handling is certain to be
// silent is planned at once: with t any regular file; otherwise a regular
// file whose output path walks to an existing directory where nothing
// stands yet (its output file is created, in entry order, and registered; the job decodes into it,
// sets its attributes through its descriptor and closes it), and a directory whose parent exists
// (made now; its attributes are noted at its turn). Every other entry, anything that might print,
// ask or refuse, waits until every entry before it has had its turn, and is then handled as an
// entry of a pipe is. The directory of consecutive entries stays open, so a path is walked from the
// top only when the directory changes; a directory swapped for a link after the walk only keeps
// receiving files in the directory itself, wherever it now is, never through the link. An entry's
// turn shows what one thread shows for it: its progress line (redrawn while it is still being
// decoded), its messages and "CRC error". Small entries travel to a worker together, as one job,
// and come back in order.
//
// Nothing that the planner did ahead outlives a fatal end before the
// entry's turn: its output file is removed and the directory it made is
// removed again, so the files left are those of one thread. A header with a
// wrong checksum first lets every entry before it have its turn, so its
// warning stands where one thread prints it.

// One selected entry, planned ahead of its turn.
struct PlannedEntry {
    bool decode = true; // else a directory entry
    EntryHeader header;
    std::string path;
    std::size_t name_start = 0;
    std::optional<AheadOutput> output;         // extraction: the file made for it
    std::shared_ptr<EntryJob> job;             // decode: its bytes work
    std::size_t batch = 0, index_in_batch = 0; // decode: where its result comes back
    bool directory_made = false;               // directory: made by the planner
    // The times of the directory in which the planner made the entry's file
    // or directory, as they were before: an entry that never has its turn
    // leaves them as one thread would.
    std::optional<std::array<struct timespec, 2>> parent_times;
    bool directory_pending = false; // directory: attributes at the end
};

// What a batch of jobs gives back: the results of its entries in order, up
// to the one that ended the command, if any.
struct BatchResult {
    std::vector<DecodedEntry> decoded;
    std::exception_ptr failure;
};

// What a worker decoding entries holds: its decoder and the output buffer.
constexpr std::uint64_t memory_per_worker = sizeof(Decoder) + (std::uint64_t{64} << 10);

constexpr std::size_t batch_bytes = std::size_t{512} << 10; // of packed data per batch
constexpr std::size_t batch_entries = 128;

// Descriptors that the planner may hold for outputs in flight (each takes
// two: the file and its directory), below the process's limit with room
// for everything else a run keeps open.
std::size_t output_descriptor_room(unsigned threads) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return CLEANUP_AHEAD_FILES;
    const rlim_t reserve = 32 + rlim_t{threads};
    if (limit.rlim_cur <= reserve) return 0;
    return std::min<std::size_t>(CLEANUP_AHEAD_FILES,
                                 static_cast<std::size_t>((limit.rlim_cur - reserve) / 2));
}

class EntryPlanner {
  public:
    EntryPlanner(ExtractRun& run, std::FILE* archive, RunStatus& status)
        : run_(run), archive_(archive), status_(status),
          outputs_limit_(output_descriptor_room(run.settings.threads)) {
        // Workers within the process's limits: with tight ones the entries
        // are decoded on fewer threads, down to this one alone, rather than
        // failing where one thread would not.
        const unsigned threads =
            run.settings.threads > 1
                ? WorkPool::threads_within_limits(run.settings.threads, memory_per_worker, 0)
                : 0;
        if (threads > 0) {
            pipeline_.emplace(threads, 2 * std::size_t{threads});
            if (pipeline_->worker_count() == 0) pipeline_.reset();
        }
        if (pipeline_) {
            // Enough batches in flight to keep every worker busy within the
            // outputs the registry and the descriptors allow.
            const std::size_t per_batch = run.settings.verify_mode
                                              ? batch_entries
                                              : outputs_limit_ / (2 * std::size_t{threads});
            entries_per_batch_ = std::clamp<std::size_t>(per_batch, 1, batch_entries);
        }
    }
    ~EntryPlanner() {
        // Workers are joined before anything planned for entries that never
        // had their turn is undone, latest first.
        pipeline_.reset();
        while (!waiting_.empty()) {
            undo(waiting_.back());
            waiting_.pop_back();
        }
    }
    EntryPlanner(const EntryPlanner&) = delete;
    EntryPlanner& operator=(const EntryPlanner&) = delete;

    // One selected entry; `window` stands at its data.
    void handle(EntryHeader& header, ArchiveWindow& window) {
        PlannedEntry entry;
        const off_t offset = window.offset();
        if (!prepare(header, offset, window, entry)) {
            finish();
            forget_directory();          // the entry may change what stands in the tree
            interrupts_handled_ = false; // and leaves the interrupt handling as it was
            // Handled as from a stream standing at its data.
            if (fseeko(archive_, offset, SEEK_SET) != 0) clearerr(archive_);
            status_.note(extract_one(run_, archive_, &header));
            return;
        }
        plan(std::move(entry));
        if (!pipeline_) finish(); // one thread: every entry has its turn at once
    }

    // Every entry planned has had its turn; after a fatal error in one of
    // them, the later ones never get it.
    void finish() {
        submit_forming();
        while (!failed_ && !waiting_.empty()) turn();
    }

  private:
    // Plans `entry`, waiting first for room.
    void plan(PlannedEntry&& entry) {
        if (entry.decode) {
            if (forming_.size() >= entries_per_batch_ || forming_bytes_ >= batch_bytes)
                submit_forming();
            entry.batch = batches_planned_;
            entry.index_in_batch = forming_.size();
            forming_.push_back(entry.job);
            forming_bytes_ += static_cast<std::size_t>(entry.header.packed_size);
            if (entry.output) ++outputs_in_flight_;
        }
        waiting_.push_back(std::move(entry));
    }

    // Hands the batch being formed to the workers.
    void submit_forming() {
        if (forming_.empty()) return;
        if (pipeline_) {
            while (!pipeline_->has_room()) turn();
            auto jobs =
                std::make_shared<std::vector<std::shared_ptr<EntryJob>>>(std::move(forming_));
            pipeline_->submit([jobs](std::stop_token stop, unsigned) {
                BatchResult result;
                result.decoded.reserve(jobs->size());
                for (const std::shared_ptr<EntryJob>& job : *jobs) {
                    if (stop.stop_requested()) break;
                    try {
                        CountingObserver observer(job->progress);
                        result.decoded.push_back(run_entry_job(*job, observer));
                    } catch (...) {
                        result.failure = std::current_exception();
                        break;
                    }
                }
                return result;
            });
            ReadStatistics& statistics = run_.statistics;
            ++statistics.jobs;
            statistics.entries_in_jobs += jobs->size();
            statistics.largest_job = std::max(statistics.largest_job, jobs->size());
        }
        forming_.clear();
        forming_bytes_ = 0;
        ++batches_planned_;
    }

    // Room for one more output in flight: older entries have their turn
    // first. False when there can be none.
    bool room_for_output() {
        if (outputs_limit_ == 0) return false;
        while (outputs_in_flight_ >= outputs_limit_ && !waiting_.empty() && !failed_) turn();
        return outputs_in_flight_ < outputs_limit_;
    }

    // Plans what can be planned silently; false when the entry is to be
    // handled in its turn by extract_one.
    bool prepare(const EntryHeader& header, off_t offset, ArchiveWindow& window,
                 PlannedEntry& entry) {
        const Settings& settings = run_.settings;
        EntryPath target = entry_path(settings, header);
        if (target.problem != EntryProblem::none) return false;
        entry.header = header;
        entry.path = std::move(target.path);
        entry.name_start = target.name_start;
        if (target.kind != EntryKind::regular) {
            if (settings.ignore_directory || settings.verify_mode) {
                entry.decode = false; // nothing to make, nothing to show
                return true;
            }
            if (target.kind == EntryKind::symlink) return false;
            entry.decode = false;
            return make_directory_silently(entry);
        }
        auto job = std::make_shared<EntryJob>();
        job->archive_fd = fileno(archive_);
        job->offset = offset;
        // The decoder takes at most the packed data; the stored copy takes
        // the size the header claims.
        job->held = window.hold(static_cast<std::size_t>(
            is_stored_method(target.method) ? header.original_size : header.packed_size));
        job->method = target.method;
        job->header = header;
        job->conversion = TextConversion{settings.text_mode, settings.euc_mode};
        entry.job = std::move(job);
        if (settings.verify_mode) return true;
        if (!room_for_output()) return false;
        const std::string& path = entry.path;
        const std::size_t last_slash = path.rfind('/');
        const std::string directory_part =
            last_slash == std::string::npos ? std::string() : path.substr(0, last_slash + 1);
        const std::string leaf =
            last_slash == std::string::npos ? path : path.substr(last_slash + 1);
        const int directory = output_directory(directory_part, leaf, path, entry.name_start);
        if (directory < 0) return false;
        struct stat status;
        // Something standing there is met in its turn: a file that f replaces
        // would be gone already if the run ended before its turn.
        const bool standing =
            fstatat(directory, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
        if (standing) return false;
        if (first_in_directory_) entry.parent_times = times_of(directory);
        first_in_directory_ = false;
        if (!interrupts_handled_) {
            set_interrupt_handling(true);
            interrupts_handled_ = true;
        }
        std::optional<AheadOutput> created = AheadOutput::create(directories_, leaf, path).value;
        if (!created) return false;
        entry.job->output = Descriptor(created->release_fd());
        entry.output.emplace(std::move(*created));
        return true;
    }

    // The directory in which `leaf` of `path` is made, walked from the top
    // only when the entry's directory differs from the one before: the
    // directory of consecutive entries stays open. -1 when the walk finds
    // anything but an existing directory there.
    int output_directory(const std::string& directory_part, const std::string& leaf,
                         const std::string& path, std::size_t name_start) {
        if (leaf.empty() || leaf == "." || leaf == "..") return -1;
        if (directories_ && directory_part == cached_directory_) return directories_->get();
        directories_.reset();
        OutputParent parent = find_output_parent(path, name_start);
        if (parent.state != OutputParent::State::found || parent.leaf != leaf) return -1;
        directories_ = std::make_shared<const Descriptor>(std::move(parent.directory));
        cached_directory_ = directory_part;
        first_in_directory_ = true;
        return directories_->get();
    }

    // A directory entry made as extract_directory_entry makes it, when that
    // is certain to report nothing: its directory part's parent exists and
    // the last level exists as a directory or can be made.
    bool make_directory_silently(PlannedEntry& entry) {
        if (run_.settings.verbose) return false;
        const std::string& path = entry.path;
        const std::size_t name_start = entry.name_start;
        if (find_output_parent(path, name_start).state == OutputParent::State::link) return false;
        const std::size_t last_slash = path.rfind('/');
        if (last_slash == std::string::npos || last_slash == 0) return false;
        const std::string directory = path.substr(0, last_slash);
        if (is_base_directory(directory, name_start)) return false;
        const OutputParent parent = find_output_parent(directory, name_start);
        if (parent.state != OutputParent::State::found || parent.leaf.empty()) return false;
        struct stat status;
        if (fstatat(parent.directory.get(), parent.leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
            0) {
            entry.directory_pending = S_ISDIR(status.st_mode);
        } else if (errno == ENOENT) {
            entry.parent_times = times_of(parent.directory.get());
            if (mkdirat(parent.directory.get(), parent.leaf.c_str(), 0777) == 0)
                entry.directory_pending = entry.directory_made = true;
        }
        return entry.directory_pending;
    }

    void forget_directory() {
        directories_.reset();
        cached_directory_.clear();
    }

    // Takes back what was planned for an entry that never had its turn.
    void undo(PlannedEntry& entry) {
        const bool made_file = entry.output.has_value();
        entry.output.reset(); // removes the file
        if (!made_file && !entry.directory_made) return;
        std::string made = entry.path;
        if (entry.directory_made) made = made.substr(0, made.rfind('/'));
        const OutputParent parent = find_output_parent(made, entry.name_start);
        if (parent.state == OutputParent::State::found && !parent.leaf.empty()) {
            if (entry.directory_made)
                unlinkat(parent.directory.get(), parent.leaf.c_str(), AT_REMOVEDIR);
            // The walk's descriptor may be a path-only one: the directory is
            // opened for its times.
            const Descriptor opened(
                openat(parent.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (entry.parent_times && opened.valid())
                futimens(opened.get(), entry.parent_times->data());
        }
    }

    // The access and modification times of the directory `directory`.
    static std::optional<std::array<struct timespec, 2>> times_of(int directory) {
        struct stat status;
        if (fstat(directory, &status) != 0) return std::nullopt;
        return std::array<struct timespec, 2>{status.st_atim, status.st_mtim};
    }

    // The oldest entry's turn.
    void turn() {
        PlannedEntry& entry = waiting_.front();
        if (!entry.decode) {
            if (entry.directory_pending)
                run_.pending_directories.push_back(
                    PendingDirectory{entry.path, entry.name_start, entry.header});
            status_.note(Outcome::done);
            waiting_.pop_front();
            return;
        }
        if (entry.batch == batches_planned_) submit_forming();
        const Settings& settings = run_.settings;
        const bool testing = settings.verify_mode;
        EntryJob& job = *entry.job;
        // The test always shows its progress line.
        ProgressLine progress(!testing && settings.quiet, settings.quiet_mode, stdout_terminal_);
        progress.start(entry.path.c_str(), entry.header.original_size,
                       testing ? "Testing " : "Melting ", decode_progress_block(job.method));
        DecodedEntry decoded;
        try {
            if (!pipeline_) {
                job.last_try = true;
                decoded = run_entry_job(job, progress);
            } else {
                decoded = result_of(entry, progress);
                if (decoded.run_in_turn) {
                    job.last_try = true;
                    decoded = run_entry_job(job, progress);
                }
            }
        } catch (...) {
            // As with one thread, the marks drawn up to a fatal error stay,
            // and the file it was writing is left to the fatal path.
            progress.advance(static_cast<std::int32_t>(job.progress.load()));
            if (entry.output) entry.output->leave_to_fatal_path();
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
            entry.output->keep();
            --outputs_in_flight_;
        }
        status_.note(outcome);
        waiting_.pop_front();
    }

    // The worker's result for `entry`, drawing its progress line while it
    // is still being decoded; rethrows what ended the command there.
    DecodedEntry result_of(const PlannedEntry& entry, ProgressLine& progress) {
        if (entry.index_in_batch == 0) {
            while (!pipeline_->wait_next_for(std::chrono::milliseconds(100)))
                progress.advance(static_cast<std::int32_t>(entry.job->progress.load()));
            batch_ = pipeline_->next();
        }
        if (entry.index_in_batch < batch_.decoded.size())
            return batch_.decoded[entry.index_in_batch];
        if (batch_.failure) std::rethrow_exception(batch_.failure);
        throw PipelineCancelled{};
    }

    ExtractRun& run_;
    std::FILE* archive_;
    RunStatus& status_;
    const std::size_t outputs_limit_;
    const bool stdout_terminal_ = is_terminal(stdout);
    std::size_t outputs_in_flight_ = 0;
    std::size_t entries_per_batch_ = 1;
    bool failed_ = false; // an entry's decoding ended the command
    // The directory of the last entry planned, kept open.
    std::string cached_directory_;
    std::shared_ptr<const Descriptor> directories_;
    // No file has been made ahead in that directory since it was walked to:
    // the first one notes the directory's times, for an undo. (Later ones
    // find it changed by the run anyway.)
    bool first_in_directory_ = false;
    bool interrupts_handled_ = false;
    std::deque<PlannedEntry> waiting_;               // planned, in entry order
    std::vector<std::shared_ptr<EntryJob>> forming_; // the batch not yet handed out
    std::size_t forming_bytes_ = 0;
    std::size_t batches_planned_ = 0;
    BatchResult batch_; // the results of the batch whose entries have their turn
    std::optional<OrderedPipeline<BatchResult>> pipeline_;
};

} // namespace

Outcome extract_one(ExtractRun& run, std::FILE* archive, EntryHeader* header) {
    const Settings& settings = run.settings;
    const EntryPath target = entry_path(settings, *header);
    const std::string& path = target.path;
    switch (target.problem) {
    case EntryProblem::dotdot:
        report_dotdot_in_path(path);
        return Outcome::failed;
    case EntryProblem::unknown_method:
        error("Unknown method skiped ...", path.c_str(), 0);
        return Outcome::failed;
    case EntryProblem::unknown_kind:
        // Nothing is created, so no attributes are given to the path either.
        error("Unknown information", path.c_str(), 0);
        return Outcome::failed;
    case EntryProblem::none:
        break;
    }
    if (target.kind == EntryKind::regular)
        return extract_regular(run, archive, *header, target.method, path, target.name_start);
    if (settings.ignore_directory || settings.verify_mode) return Outcome::done;
    if (settings.noexec) {
        if (!settings.quiet)
            std::printf("EXTRACT %s (directory)\n", shown_name(stdout, path).c_str());
        return Outcome::done;
    }
    if (settings.output_to_stdout) return Outcome::done;
    if (target.kind == EntryKind::symlink)
        return extract_symlink(run, *header, path, target.name_start);
    return extract_directory_entry(run, *header, path, target.name_start, settings.verbose);
}

namespace {

bool selected(const ExtractRun& run, OperandMatches& operands, const EntryHeader& header) {
    return !excluded_path(stored_path(header), run.settings.exclude) &&
           operands.selects(header.name);
}

// The walk over the entries of an archive file with `planner`: headers are
// read through `window`, which holds the data of small entries for their
// jobs.
void walk_planned(ExtractRun& run, ArchiveWindow& window, OperandMatches& operands,
                  EntryPlanner& planner) {
    EntryHeader header;
    const std::function<void()> before_report = [&planner] { planner.finish(); };
    while (window.next_header(header, run.settings.noconvertcase, before_report)) {
        if (selected(run, operands, header)) planner.handle(header, window);
        window.skip(data_length(header));
    }
}

// The walk over the entries, each selected one handled at once.
void walk_entries(ExtractRun& run, std::FILE* archive, OperandMatches& operands, bool seekable,
                  RunStatus& status, std::vector<unsigned char>& spooled) {
    EntryHeader header;
    while (get_header(archive, &header, run.settings.noconvertcase, true)) {
        const std::uint32_t length = data_length(header);
        if (!selected(run, operands, header)) {
            skip_entry_data(archive, length, seekable);
            continue;
        }
        if (seekable) {
            const long start = std::ftell(archive);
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

int cmd_extract(const Settings& settings, ArchiveNames& names, std::span<const std::string> files) {
    return extract_archive(settings, names, files).status;
}

ExtractResult extract_archive(const Settings& settings, ArchiveNames& names,
                              std::span<const std::string> files) {
    ExtractRun run(settings);
    const WalkEnd walk_end(run);

    auto [archive_owner, open_error] = open_old_archive(names, true);
    std::FILE* const walk_archive = archive_owner.get();
    if (walk_archive == nullptr) fatal_archive_open_failure(names.archive_name, open_error);
    if (archive_is_msdos_sfx1(names.archive_name)) skip_msdos_sfx1_code(walk_archive);
    const bool seekable = std::fseek(walk_archive, 0, SEEK_CUR) == 0;

    RunStatus status;
    std::vector<unsigned char> spooled; // the data of a small entry read from a pipe
    // Entries of an archive file are planned and their bytes work done as
    // jobs; not for p, whose output is one stream, nor for n, which only
    // reports.
    std::optional<EntryPlanner> planner;
    std::optional<ArchiveWindow> window;
    if (seekable && !settings.output_to_stdout && !settings.noexec) {
        planner.emplace(run, walk_archive, status);
        window.emplace(fileno(walk_archive), ftello(walk_archive));
    }
    OperandMatches operands(files);
    try {
        if (planner)
            walk_planned(run, *window, operands, *planner);
        else
            walk_entries(run, walk_archive, operands, seekable, status, spooled);
    } catch (...) {
        // The entries before a fatal error are finished first, as with one
        // thread; an error among them comes first.
        if (planner) planner->finish();
        throw;
    }
    if (planner) {
        planner->finish();
        planner.reset();
        set_interrupt_handling(false);
    }
    // Only the test says so: the other commands read such an archive as
    // far as it goes.
    const bool end_mark =
        window ? window->stopped_at_end_mark() : stopped_at_end_mark(walk_archive);
    if (settings.verify_mode && !end_mark) {
        error("No end mark, the archive may be cut short:", names.archive_name, 0);
        status.note_failure();
    }
    if (operands.report_unselected()) status.note_failure();
    archive_owner.reset();
    apply_directory_attributes(run);
    return ExtractResult{status.exit_status(), run.statistics};
}

int inquire_extract(ExtractRun& run, const char* path, bool* not_a_file) {
    struct stat status;
    const bool exists = stat(path, &status) == 0;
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
    // With f (or q) what stands in the way is replaced like a file: a link,
    // a FIFO, an empty directory. A directory that is not empty cannot be
    // removed, and the file then cannot be made ("Cannot extract").
    if (!S_ISREG(existing->st_mode) && run.force && !noexec) return 1;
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
                   .value.valid()
               ? 1
               : 0;
}

std::FILE* open_with_make_path(const char* path, bool verbose) {
    const std::string output = path;
    OutputParent parent = find_output_parent(output, 0);
    SystemResult<Descriptor> directory{Descriptor(), ELOOP};
    if (parent.state == OutputParent::State::found)
        directory = {std::move(parent.directory), 0};
    else if (parent.state != OutputParent::State::link)
        directory = make_output_directories(output, 0, parent.leaf_begin, verbose);
    int reason = directory.error;
    int fd = -1;
    if (directory.value.valid()) {
        fd = openat(directory.value.get(), parent.leaf.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) reason = errno;
    }
    std::FILE* stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fd >= 0 && stream == nullptr) {
        reason = errno;
        close(fd);
    }
    if (stream == nullptr) error("Cannot extract", path, reason);
    return stream;
}

void adjust_info(const char* path, const EntryHeader* header) {
    const bool link = (header->unix_mode & UNIX_FILE_TYPEMASK) == UNIX_FILE_SYMLINK;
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
}

} // namespace kiv
