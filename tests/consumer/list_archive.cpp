// Lists an archive and checks every file's data: list_archive in.lzh
#include <kiv/kiv.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int damaged = 0;
    try {
        kiv::Reader reader(argv[1]);
        while (reader.next()) {
            const kiv::Entry& entry = reader.entry();
            std::printf("%s %8llu %s", entry.method.c_str(),
                        static_cast<unsigned long long>(entry.size), entry.name.c_str());
            if (entry.kind == kiv::EntryKind::symlink)
                std::printf(" -> %s", entry.link_target.c_str());
            // The sink drops the bytes; the read is made for the check it returns. A bad CRC is
            // printed and counted, and the loop goes on with the next entry.
            const kiv::DataCheck check = reader.read_to([](std::span<const unsigned char>) {});
            std::printf("%s\n", check.crc_ok ? "" : " (CRC error)");
            if (!check.crc_ok) ++damaged;
        }
    } catch (const kiv::Error& e) { // a damaged header, an unreadable file
        std::fprintf(stderr, "list_archive: %s\n", e.what());
        return 1;
    }
    // At least one bad CRC gives 2, as does a wrong argument count; a kiv::Error gives 1.
    return damaged == 0 ? 0 : 2;
}
