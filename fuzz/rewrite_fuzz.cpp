// Adds files to, or deletes a pattern from, an old archive made of fuzzer
// bytes, in a scratch directory, and checks what the rewrite left behind:
// - a fatal error leaves the archive byte for byte as it was, and neither a
//   temporary file nor a backup;
// - noexec (n) changes nothing;
// - a delete leaves exactly the old entries that the pattern does not
//   select, byte for byte, then the end mark; an add leaves an archive that
//   walks to its end mark with no entry cut, whose added files decode to
//   their bytes with matching CRCs, and which carries every other old entry
//   byte for byte in its order; the old archive stands under its backup name;
// - no descriptor is left open.
// Any violation traps. A run that exceeds libFuzzer's -timeout is a finding
// too (fuzz/smoke runs with -timeout=10).
//
// Input: byte 0 options (bits 0-1 header level 0, 1, 2 (3: 1); bit 2 delete
// instead of add; bit 3 g; bit 4 u; bit 5 n; bit 6 method 7 instead of 5),
// byte 1 the operands (add: bits 0-2 choose among b.txt, m.bin and z.dat,
// none meaning all three; delete: a pattern from `patterns`), then the old
// archive.
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/decode.h"
#include "commands/add.h"
#include "commands/decode_driver.h"
#include "commands/delete.h"
#include "common/cleanup.h"
#include "common/crc.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/patmatch.h"
#include "format/header.h"
#include "format/header_write.h"

extern "C" const char* __asan_default_options() {
    // A fatal error abandons the codec's per-entry buffers, which the
    // program proper leaves to exit.
    return "detect_leaks=0";
}

namespace {

std::string scratch;
std::string starting_directory;
char archive_name_buffer[] = "arc.lzh";
constexpr const char* archive_file = "arc.lzh";
constexpr const char* backup_file = "arc.bak";

constexpr std::array<const char*, 3> file_names = {"b.txt", "m.bin", "z.dat"};
constexpr std::array<const char*, 8> patterns = {"b.txt", "*.txt", "*",   "nosuch",
                                                 "*/*",   "m*",    "?.*", "[a-c]*"};

// Names the broken rule on descriptor 2 (kiv's stderr is muted), then traps.
[[noreturn]] void violation(const char* rule) {
    const std::string line = std::string("rewrite_fuzz: ") + rule + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) __builtin_trap();
    __builtin_trap();
}

std::string read_all(const char* path) {
    std::string bytes;
    std::FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) return bytes;
    char block[8192];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, stream)) > 0) bytes.append(block, n);
    std::fclose(stream);
    return bytes;
}

bool exists(const char* path) {
    struct stat status;
    return lstat(path, &status) == 0;
}

void write_all(const char* path, const std::string& bytes) {
    std::FILE* stream = std::fopen(path, "wb");
    if (stream == nullptr) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        std::abort();
    std::fclose(stream);
}

std::set<std::string> names_in(const char* directory) {
    std::set<std::string> names;
    DIR* dir = opendir(directory);
    if (dir == nullptr) std::abort();
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
}

std::size_t open_descriptors() {
    return names_in("/proc/self/fd").size();
}

void remove_all_in_scratch() {
    for (const std::string& name : names_in(scratch.c_str()))
        std::remove((scratch + "/" + name).c_str());
}

// The path an entry stands for, as the merge compares them: a link's name
// without its "|target".
std::string entry_path(const kiv::EntryHeader& header) {
    std::string name = header.name;
    if ((header.unix_mode & kiv::UNIX_FILE_TYPEMASK) == kiv::UNIX_FILE_SYMLINK)
        name.resize(std::min(name.size(), name.find('|')));
    return name;
}

struct Entry {
    kiv::EntryHeader header;
    std::int64_t offset;
    std::int64_t length;
    bool whole; // all of its bytes are in the file
};

// The entries get_header finds, their data passed over by seeking as the
// commands do. A malformed header ends the walk with `complete` false.
std::vector<Entry> walk(const char* path, bool* complete, std::int64_t* end_offset,
                        bool noconvertcase) {
    std::vector<Entry> entries;
    *complete = false;
    std::FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) return entries;
    struct stat status;
    if (fstat(fileno(stream), &status) != 0) std::abort();
    try {
        for (;;) {
            const std::int64_t offset = std::ftell(stream);
            Entry entry{};
            if (!kiv::get_header(stream, &entry.header, noconvertcase)) break;
            entry.offset = offset;
            entry.length = kiv::entry_length(entry.header);
            entry.whole = offset + entry.length <= status.st_size;
            entries.push_back(entry);
            if (std::fseek(stream, entry.header.packed_size, SEEK_CUR) != 0) break;
        }
        *complete = true;
        *end_offset = std::ftell(stream);
    } catch (const kiv::FatalError&) {
    }
    std::fclose(stream);
    return entries;
}

std::string bytes_of(const std::string& archive, const Entry& entry) {
    return archive.substr(static_cast<std::size_t>(entry.offset),
                          static_cast<std::size_t>(entry.length));
}

// The data of an added entry decode to `contents`, with the header's CRC.
bool decodes_to(const std::string& archive, const Entry& entry, const std::string& contents) {
    const kiv::EntryHeader& h = entry.header;
    if (h.original_size != static_cast<std::int32_t>(contents.size())) return false;
    if (contents.empty()) return h.packed_size == 0;
    const int method = kiv::method_number_of(h);
    if (method != kiv::QZ0_METHOD_NUM && method != kiv::QZ5_METHOD_NUM &&
        method != kiv::QZ7_METHOD_NUM)
        return false;
    const std::string data =
        archive.substr(static_cast<std::size_t>(entry.offset + entry.length - h.packed_size),
                       static_cast<std::size_t>(h.packed_size));
    std::FILE* in = fmemopen(const_cast<char*>(data.data()), data.size(), "rb");
    char* memory = nullptr;
    std::size_t memory_size = 0;
    std::FILE* out = open_memstream(&memory, &memory_size);
    if (in == nullptr || out == nullptr) std::abort();
    const std::uint16_t crc = kiv::decode_lzhuf(in, out, h.original_size, h.packed_size, "check",
                                                method, kiv::DecodeOptions{.quiet = 1});
    std::fclose(in);
    std::fclose(out);
    const bool same = memory_size == contents.size() &&
                      std::memcmp(memory, contents.data(), memory_size) == 0 && crc == h.crc &&
                      h.crc_present;
    std::free(memory);
    return same;
}

// Returns whether a backup was to be made: a delete that selects nothing
// leaves the archive (and any backup) as they were.
bool check_delete(const std::string& old_bytes, const std::vector<Entry>& old_entries,
                  std::span<const std::string> files) {
    std::string expected;
    bool selected = false;
    for (const Entry& entry : old_entries) {
        std::string name = entry.header.name;
        name.resize(std::min(name.size(), name.find('|')));
        if (kiv::need_file(name.c_str(), files)) {
            selected = true;
            continue;
        }
        if (!entry.whole) violation("a cut entry was kept");
        expected += bytes_of(old_bytes, entry);
    }
    if (!selected) {
        if (read_all(archive_file) != old_bytes)
            violation("a delete of nothing changed the archive");
        return false;
    }
    if (read_all(backup_file) != old_bytes) violation("the backup is not the old archive");
    if (expected.empty()) {
        if (exists(archive_file)) violation("an archive of no entries was made");
    } else if (read_all(archive_file) != expected + '\0') {
        violation("the kept entries are not the old ones byte for byte");
    }
    return true;
}

void check_add(const std::string& old_bytes, const std::vector<Entry>& old_entries,
               const std::vector<std::string>& added, const std::vector<std::string>& contents,
               bool noconvertcase) {
    if (read_all(backup_file) != old_bytes) violation("the backup is not the old archive");
    const std::string new_bytes = read_all(archive_file);
    bool complete = false;
    std::int64_t end = 0;
    const std::vector<Entry> new_entries = walk(archive_file, &complete, &end, noconvertcase);
    // The walk reaches the end mark, the file's last byte, with no entry cut.
    if (!complete || end != static_cast<std::int64_t>(new_bytes.size()) || new_bytes.empty() ||
        new_bytes.back() != '\0')
        violation("the new archive does not walk to its end mark");
    std::vector<std::string> kept_old;
    for (const Entry& entry : old_entries) {
        const std::string path = entry_path(entry.header);
        bool is_added = false;
        for (const std::string& name : added) is_added = is_added || name == path;
        if (!is_added) kept_old.push_back(bytes_of(old_bytes, entry));
    }
    std::vector<std::string> kept_new;
    std::vector<bool> seen(added.size(), false);
    for (const Entry& entry : new_entries) {
        if (!entry.whole) violation("the new archive has a cut entry");
        const std::string path = entry_path(entry.header);
        std::size_t k = 0;
        while (k < added.size() && added[k] != path) ++k;
        if (k == added.size()) {
            kept_new.push_back(bytes_of(new_bytes, entry));
            continue;
        }
        seen[k] = true;
        if (decodes_to(new_bytes, entry, contents[k])) continue;
        // Otherwise it must be an old entry of that path carried over (u
        // keeps an entry as new as the file).
        bool carried = false;
        for (const Entry& old : old_entries)
            carried = carried || (entry_path(old.header) == path &&
                                  bytes_of(old_bytes, old) == bytes_of(new_bytes, entry));
        if (!carried) violation("an added file does not decode to its bytes");
    }
    if (kept_new != kept_old) violation("the other old entries are not carried byte for byte");
    for (const bool s : seen)
        if (!s) violation("an added file has no entry");
}

void remove_scratch() {
    remove_all_in_scratch();
    rmdir(scratch.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where there is a tmpfs: every rewrite creates, syncs and
    // renames files.
    char pattern[] = "/dev/shm/kiv-rewrite-fuzz-XXXXXX";
    if (access("/dev/shm", W_OK) != 0) std::memcpy(pattern, "/tmp/", 5);
    if (mkdtemp(pattern) == nullptr) std::abort();
    scratch = pattern;
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) std::abort();
    starting_directory = here;
    std::atexit(remove_scratch);
    // Reports, progress lines and warnings are of no interest here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    // kiv's own stream only: the fuzzer keeps reporting on descriptor 2.
    stderr = std::fopen("/dev/null", "w");
    if (stderr == nullptr) std::abort();
    kiv::make_crctable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned options = data[0];
    const unsigned operands = data[1];
    const std::string old_bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const bool deleting = (options & 4) != 0;

    if (chdir(scratch.c_str()) != 0) std::abort();
    remove_all_in_scratch();
    write_all(archive_file, old_bytes);

    // The files to add: text that compresses, the input itself, an empty
    // file; all with one old time stamp, so that u compares against the
    // entries' stamps alone.
    std::string text;
    for (unsigned k = 0; text.size() < 3000; ++k)
        text += "entry " + std::to_string(k * (operands | 1) % 97) + " of the archive\n";
    const std::array<std::string, 3> file_contents = {text, old_bytes.substr(0, 4096), ""};
    for (std::size_t k = 0; k < file_names.size(); ++k) {
        write_all(file_names[k], file_contents[k]);
        const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        if (utimensat(AT_FDCWD, file_names[k], times, 0) != 0) std::abort();
    }

    kiv::reset_cleanup_registry();
    kiv::ArchiveNames archive_names(archive_name_buffer);
    kiv::Settings settings;
    settings.cmd = deleting ? kiv::CMD_DELETE : kiv::CMD_ADD;
    settings.quiet = 1;
    const int level = options & 3;
    settings.header_level = level == 3 ? 1 : level;
    if ((options & 8) != 0) {
        settings.generic_format = 1;
        settings.noconvertcase = 1;
        settings.header_level = 0;
    }
    settings.update_if_newer = !deleting && (options & 0x10) != 0;
    settings.noexec = (options & 0x20) != 0;
    settings.compress_method = (options & 0x40) != 0 ? 7 : 5;

    // The old entries and the names of the added files as the command sees
    // them (g stores names in the generic form and reads them unconverted).
    bool old_complete = false;
    std::int64_t old_end = 0;
    const std::vector<Entry> old_entries =
        walk(archive_file, &old_complete, &old_end, settings.noconvertcase);
    const std::set<std::string> names_before = names_in(".");

    std::vector<std::string> added;
    std::vector<std::string> contents;
    std::vector<std::string> files;
    if (deleting) {
        files.emplace_back(patterns[operands % patterns.size()]);
    } else {
        const unsigned chosen = (operands & 7) == 0 ? 7 : operands & 7;
        for (std::size_t k = 0; k < file_names.size(); ++k) {
            if ((chosen & (1u << k)) == 0) continue;
            files.emplace_back(file_names[k]);
            struct stat status;
            if (lstat(file_names[k], &status) != 0) std::abort();
            kiv::EntryHeader header{};
            kiv::init_header(files.back().c_str(), &status, &header, settings);
            added.push_back(entry_path(header));
            contents.push_back(file_contents[k]);
        }
    }
    const std::size_t descriptors_before = open_descriptors();
    bool fatal = false;
    try {
        if (deleting)
            kiv::cmd_delete(settings, archive_names, files);
        else
            kiv::cmd_add(settings, archive_names, files);
    } catch (const kiv::FatalError&) {
        kiv::undo_at_fatal();
        fatal = true;
    } catch (const kiv::ExitRequest&) {
        kiv::undo_at_fatal();
        fatal = true;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    if (open_descriptors() != descriptors_before) violation("a descriptor was left open");

    if (fatal || settings.noexec) {
        if (read_all(archive_file) != old_bytes) violation("the archive changed");
        if (names_in(".") != names_before) violation("a file was left or removed");
    } else {
        // Success needs an old archive that reads to its end.
        if (!old_complete) violation("a malformed old archive was rewritten");
        bool backed_up = true;
        if (deleting)
            backed_up = check_delete(old_bytes, old_entries, files);
        else
            check_add(old_bytes, old_entries, added, contents, settings.noconvertcase);
        std::set<std::string> expected_names = names_before;
        if (backed_up) expected_names.insert(backup_file);
        std::set<std::string> names_after = names_in(".");
        names_after.insert(archive_file); // absent when a delete left nothing
        if (names_after != expected_names) violation("a file was left or removed");
    }

    remove_all_in_scratch();
    if (chdir(starting_directory.c_str()) != 0) std::abort();
    return 0;
}
