// Round trip of the header writer: any name that write_header accepts, at
// any level, generic or not, reads back through get_header as exactly one
// entry of the written length, followed by the end mark, with the name as
// stored. Input: one byte of settings (bits 0-1 level, 3 meaning 0; bit 2
// generic; bit 3 directory), then the name.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cleanup.h"
#include "common/crc.h"
#include "common/error.h"
#include "common/messages.h"
#include "format/header.h"
#include "format/header_write.h"

namespace {

// What get_header must give back: separators as '/', and only the file part
// where the header keeps no directory (level 0, generic form).
std::string expected_name(const char* written, bool keeps_directory) {
    std::string name = written;
    if (keeps_directory) return name;
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

int round_trip(const std::uint8_t* data, std::size_t size) {
    kiv::reset_cleanup_registry();
    kiv::make_crctable();

    const int level = (data[0] & 3) % 3;
    const int generic = (data[0] >> 2) & 1;
    const bool directory = (data[0] >> 3) & 1;

    kiv::EntryHeader header{};
    std::memcpy(header.method, directory ? "-qzd-" : "-qz5-", 5);
    header.header_level = static_cast<std::uint8_t>(level);
    header.original_size = 77;
    header.attribute = 0x20;
    header.os_id = 'U';
    header.unix_mode = directory ? 040755 : 0100644;
    header.unix_stamp = 1000000000;
    const std::size_t length = std::min<std::size_t>(size - 1, kiv::FILENAME_LENGTH - 1);
    std::memcpy(header.name, data + 1, length);
    header.name[length] = '\0'; // a NUL in the input ends the name
    if (!kiv::header_name_fits(header.name, level, generic != 0)) return 0;

    std::array<char, kiv::HEADER_BUFFER_SIZE + 1> archive{};
    std::FILE* out = fmemopen(archive.data(), archive.size(), "wb");
    kiv::write_header(out, &header, generic != 0);
    const long written = std::ftell(out);
    std::fclose(out);
    archive[static_cast<std::size_t>(written)] = '\0'; // end mark (packed size 0)

    if (level < 2) {
        const int base = static_cast<unsigned char>(archive[0]);
        const int sum =
            kiv::calc_sum(reinterpret_cast<const unsigned char*>(archive.data()) + 2, base);
        if (sum != static_cast<unsigned char>(archive[1])) __builtin_trap();
    }

    const bool keeps_directory = level != 0 && !generic;
    const std::string expected = expected_name(header.name, keeps_directory);

    std::FILE* in = fmemopen(archive.data(), static_cast<std::size_t>(written) + 1, "rb");
    kiv::EntryHeader back{};
    if (kiv::get_header(in, &back, true) != 1) __builtin_trap();
    if (std::ftell(in) != written) __builtin_trap();
    if (expected != back.name) __builtin_trap();
    const long entry_length = back.header_size + (level == 2 ? 0 : 2) + back.packed_size;
    if (entry_length != written) __builtin_trap();
    kiv::EntryHeader end{};
    if (kiv::get_header(in, &end, true) != 0) __builtin_trap();
    std::fclose(in);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    try {
        return round_trip(data, size);
    } catch (const kiv::FatalError&) {
        __builtin_trap(); // a name that fits must never be fatal
    }
}
