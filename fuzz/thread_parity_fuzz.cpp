// The thread count changes nothing, whatever the archive: the command line
// runs t or x on an archive made of fuzzer bytes with KIV_THREADS=1 and
// again with several threads, each in a fresh directory, and traps on any
// difference in standard output, standard error, exit status or the files
// left. The first byte chooses: bit 0 extract rather than test, bit 1 f,
// bit 2 a directory `d` (mode 700, time 2001) and a file `a` already there,
// bit 3 w=sub, bit 4 i, bit 5 seven threads rather than three; the rest is
// the archive. Inputs with an entry larger than 1 MiB are passed by.
//
// Leak detection is off: a fatal error in the middle of an entry abandons
// per-entry buffers, which the program proper leaves to exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/command_line.h"
#include "common/cleanup.h"
#include "common/error.h"
#include "format/header.h"

extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

std::string scratch;
std::string starting_directory;
std::string archive_file;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    std::remove(path);
    return 0;
}

// Never follows a link: the archive may have made links to anywhere.
void remove_tree(const std::string& path) {
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void remove_scratch() {
    if (chdir("/") == 0) remove_tree(scratch);
}

constexpr std::int64_t largest_entry = 1 << 20;

bool sizes_are_small() {
    std::FILE* stream = std::fopen(archive_file.c_str(), "rb");
    if (stream == nullptr) std::abort();
    bool small = true;
    try {
        kiv::EntryHeader header;
        while (small && kiv::get_header(stream, &header, false, false)) {
            small = header.original_size >= 0 && header.original_size <= largest_entry;
            std::fseek(stream, static_cast<long>(static_cast<std::uint32_t>(header.packed_size)),
                       SEEK_CUR);
        }
    } catch (const kiv::FatalError&) {
    }
    std::fclose(stream);
    return small;
}

std::string read_all(const std::string& path) {
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

// What a run left under `root`: type and mode, size, content or link
// target, and the time unless it is the run's own.
std::map<std::string, std::string>* snapshot_target = nullptr;
std::size_t snapshot_root_length = 0;

int note_entry(const char* path, const struct stat* status, int, struct FTW*) {
    std::string line = std::to_string(status->st_mode) + " " + std::to_string(status->st_size);
    if (status->st_mtime < 1500000000) line += " " + std::to_string(status->st_mtime);
    if (S_ISREG(status->st_mode)) line += " " + read_all(path);
    if (S_ISLNK(status->st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path, target, sizeof target);
        if (n > 0) line += " -> " + std::string(target, static_cast<std::size_t>(n));
    }
    (*snapshot_target)[std::string(path).substr(snapshot_root_length)] = line;
    return 0;
}

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    snapshot_target = &out;
    snapshot_root_length = root.size();
    nftw(root.c_str(), note_entry, 16, FTW_PHYS);
    return out;
}

struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
    std::map<std::string, std::string> files;
    bool operator==(const Outcome&) const = default;
};

void redirect(int fd, const std::string& path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || dup2(file, fd) < 0) std::abort();
    close(file);
}

Outcome run(unsigned options, int threads) {
    const std::string place = scratch + "/run" + std::to_string(threads);
    remove_tree(place);
    if (mkdir(place.c_str(), 0700) != 0) std::abort();
    if ((options & 4) != 0) {
        if (mkdir((place + "/d").c_str(), 0700) != 0) std::abort();
        const struct timespec times[2] = {{980000000, 0}, {980000000, 0}};
        if (std::FILE* f = std::fopen((place + "/a").c_str(), "w")) {
            std::fputs("already here\n", f);
            std::fclose(f);
        }
        utimensat(AT_FDCWD, (place + "/a").c_str(), times, 0);
        utimensat(AT_FDCWD, (place + "/d").c_str(), times, 0);
    }
    if (chdir(place.c_str()) != 0) std::abort();

    std::string command = (options & 1) != 0 ? "x" : "t";
    if ((options & 2) != 0) command += "f";
    if ((options & 16) != 0) command += "i";
    if ((options & 8) != 0) command += "w=sub";
    std::vector<std::string> words = {"kiv", command, archive_file};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    setenv("KIV_THREADS", std::to_string(threads).c_str(), 1);

    kiv::reset_cleanup_registry();
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    redirect(1, scratch + "/out");
    redirect(2, scratch + "/err");
    Outcome outcome;
    outcome.status = kiv::kiv_main(static_cast<int>(argv.size()) - 1, argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    outcome.out = read_all(scratch + "/out");
    outcome.err = read_all(scratch + "/err");
    if (chdir(scratch.c_str()) != 0) std::abort();
    outcome.files = snapshot(place);
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/kiv-thread-parity-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    scratch = pattern;
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) std::abort();
    starting_directory = here;
    archive_file = scratch + "/input.lzh";
    std::atexit(remove_scratch);
    // No terminal to ask, and no names read from it.
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0) std::abort();
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned options = data[0];
    {
        std::FILE* stream = std::fopen(archive_file.c_str(), "wb");
        if (stream == nullptr) std::abort();
        if (size > 1 && std::fwrite(data + 1, 1, size - 1, stream) != size - 1) std::abort();
        std::fclose(stream);
    }
    if (!sizes_are_small()) return 0;
    const Outcome one = run(options, 1);
    const Outcome several = run(options, (options & 32) != 0 ? 7 : 3);
    if (!(one == several)) {
        std::fprintf(stderr, "thread count changed the outcome: status %d and %d\n", one.status,
                     several.status);
        std::fprintf(stderr, "--- one thread:\n%s%s--- several:\n%s%s", one.out.c_str(),
                     one.err.c_str(), several.out.c_str(), several.err.c_str());
        for (const auto& [path, line] : one.files)
            if (!several.files.contains(path) || several.files.at(path) != line)
                std::fprintf(stderr, "differs: %s\n", path.c_str());
        for (const auto& [path, line] : several.files)
            if (!one.files.contains(path)) std::fprintf(stderr, "extra: %s\n", path.c_str());
        std::abort();
    }
    if (chdir(starting_directory.c_str()) != 0) std::abort();
    return 0;
}
