// The header reader and the list walk over arbitrary bytes. The last byte
// also picks the listing options and whether the self-extracting scan runs
// first. Malformed headers throw FatalError, caught here; the stream is
// closed after that.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/list.h"
#include "common/cleanup.h"
#include "common/crc.h"
#include "common/error.h"
#include "common/messages.h"
#include "format/archive_open.h"
#include "format/header.h"

namespace {

char stdin_name[] = "-";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Listings and messages are not looked at; sanitizer reports go to the
    // file descriptor, not these streams.
    std::freopen("/dev/null", "w", stdout);
    stderr = std::fopen("/dev/null", "w");
    kiv::reset_cleanup_registry();
    kiv::make_crctable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // fmemopen needs a buffer of its own; the walk must not see past it.
    std::vector<char> bytes(data, data + size);
    const std::uint8_t choice = data[size - 1];
    kiv::Settings settings;
    settings.cmd = kiv::CMD_LIST;
    settings.verbose_listing = choice & 1;
    settings.verbose = choice >> 1 & 1;
    settings.quiet = choice >> 2 & 1;
    settings.noconvertcase = choice >> 3 & 1;

    std::FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
    if (stream == nullptr) return 0;
    try {
        if (choice & 0x10) kiv::skip_msdos_sfx1_code(stream);
        kiv::Listing listing(settings);
        const std::vector<std::string> every_entry;
        kiv::OperandMatches operands(every_entry);
        listing.entries(stream, operands);
        listing.tailer(stdin_name); // no archive file time to look up
    } catch (const kiv::FatalError&) {
    }
    std::fclose(stream);
    return 0;
}
