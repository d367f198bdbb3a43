// kiv::Reader over arbitrary bytes: every entry's header and data, as a
// program using the library reads them. Damaged headers and data are the
// library's exceptions, caught here; nothing else may escape, and nothing
// may be printed (sanitizer reports aside). The last byte picks the reader's options and whether
// the entries found are written again with kiv::Writer and read back.
#include <kiv/kiv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choice = data[size - 1];
    kiv::ReaderOptions options;
    options.keep_case = (choice & 1) != 0;
    options.self_extracting = (choice & 2) != 0;
    const bool rewrite = (choice & 4) != 0;
    std::string archive;
    kiv::Writer writer(
        [&](std::span<const unsigned char> b) { archive.append(b.begin(), b.end()); },
        {(choice >> 3) % 3, 5, false});
    try {
        kiv::Reader reader(std::span(data, size - 1), options);
        while (reader.next()) {
            const kiv::Entry entry = reader.entry();
            // A damaged size may ask a decoder for 2 GiB: passed over.
            if (entry.size > (std::uint64_t{1} << 22)) continue;
            std::string bytes;
            try {
                const kiv::DataCheck check = reader.read_to(
                    [&](std::span<const unsigned char> b) { bytes.append(b.begin(), b.end()); });
                if (check.size != bytes.size()) std::abort();
            } catch (const kiv::DataError&) {
                continue;
            }
            if (!rewrite || entry.kind != kiv::EntryKind::file) continue;
            try {
                writer.add_file(
                    entry.name,
                    std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
            } catch (const kiv::Error&) { // a name no header of this level holds
            } catch (const std::invalid_argument&) {
            }
        }
    } catch (const kiv::FormatError&) {
    }
    if (!rewrite) return 0;
    writer.finish();
    // What the writer wrote reads back without an error.
    kiv::Reader again(
        std::span(reinterpret_cast<const unsigned char*>(archive.data()), archive.size()));
    while (again.next())
        if (again.entry().kind == kiv::EntryKind::file) again.read();
    return 0;
}
