// Whole extraction of an archive made of fuzzer bytes, into a scratch
// directory that is emptied after every input. The first byte chooses the
// options (bit 0 f, 1 i, 2 test, 3 print, 4 t, 5 e, 6 n, 7 w=sub), the rest
// is the archive. A fatal error thrown out of the walk is caught here.
// Inputs with an entry larger than 1 MiB are passed by (see largest_entry).
//
// Leak detection is off: a fatal error in the middle of an entry abandons
// the codec's per-entry buffers, which the program proper leaves to exit.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/extract.h"
#include "common/cleanup.h"
#include "common/error.h"
#include "common/messages.h"
#include "format/header.h"

extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

std::string scratch;
std::string starting_directory; // libFuzzer writes its corpus relative to it
std::string archive_file;
std::string output_directory;
char archive_name_buffer[4096];
char extract_directory_buffer[] = "sub";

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

// Entries may claim up to 4 GiB of output from a few bytes, which is valid
// but only slows the search: inputs with an entry above this are passed by.
constexpr std::int64_t largest_entry = 1 << 20;

// Walks the headers alone; false when an entry is too large to decode here.
bool sizes_are_small() {
    std::FILE* stream = std::fopen(archive_file.c_str(), "rb");
    if (stream == nullptr) std::abort();
    bool small = true;
    try {
        kiv::EntryHeader header;
        while (small && kiv::get_header(stream, &header, false)) {
            small = header.original_size >= 0 && header.original_size <= largest_entry;
            std::fseek(stream, static_cast<long>(static_cast<std::uint32_t>(header.packed_size)),
                       SEEK_CUR);
        }
    } catch (const kiv::FatalError&) {
    }
    std::fclose(stream);
    return small;
}

// Directory attributes left pending by a walk that a fatal error abandoned
// are applied at exit, relative to the current directory: this handler,
// registered after kiv's own and so run before it, makes that the scratch.
void enter_output_directory() {
    if (chdir(output_directory.c_str()) != 0) std::abort();
}

void write_archive(const std::uint8_t* data, std::size_t size) {
    std::FILE* stream = std::fopen(archive_file.c_str(), "wb");
    if (stream == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, stream) != size) std::abort();
    std::fclose(stream);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/kiv-extract-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    scratch = pattern;
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) std::abort();
    starting_directory = here;
    archive_file = scratch + "/input.lzh";
    output_directory = scratch + "/out";
    std::atexit(remove_scratch);
    // Printed entries and progress lines are of no interest here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned options = data[0];
    write_archive(data + 1, size - 1);
    kiv::reset_cleanup_registry();
    if (!sizes_are_small()) return 0;
    remove_tree(output_directory);
    if (mkdir(output_directory.c_str(), 0700) != 0 || chdir(output_directory.c_str()) != 0)
        std::abort();

    kiv::reset_cleanup_registry();
    kiv::Settings settings;
    settings.cmd = kiv::CMD_EXTRACT;
    settings.quiet = 1;
    settings.force = (options & 1) != 0;
    settings.ignore_directory = (options & 2) != 0;
    settings.verify_mode = (options & 4) != 0;
    settings.output_to_stdout = (options & 8) != 0 && !settings.verify_mode;
    settings.text_mode = (options & 0x30) != 0;
    settings.euc_mode = (options & 0x20) != 0;
    settings.noexec = (options & 0x40) != 0;
    settings.extract_directory = (options & 0x80) != 0 ? extract_directory_buffer : nullptr;
    std::snprintf(archive_name_buffer, sizeof archive_name_buffer, "%s", archive_file.c_str());
    kiv::ArchiveNames archive_names(archive_name_buffer);

    try {
        kiv::cmd_extract(settings, archive_names, {});
    } catch (const kiv::FatalError&) {
    } catch (const kiv::ExitRequest&) {
    }
    static bool exit_directory_registered = false;
    if (!exit_directory_registered) {
        std::atexit(enter_output_directory);
        exit_directory_registered = true;
    }
    std::fflush(stdout);
    // An abandoned entry may have left the interrupt handler installed.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    kiv::remove_extracting_file_when_interrupt = 0;
    if (chdir(starting_directory.c_str()) != 0) std::abort();
    return 0;
}
