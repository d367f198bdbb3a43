// Writes an archive of a directory, a text file and a link:
// make_archive out.lzh
#include <kiv/kiv.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        kiv::Writer writer(argv[1]); // level 1, method 7, as `kiv a` writes
        const kiv::EntryAttributes dir{0755, 1000, 1000, 1700000000};
        writer.add_directory("notes", dir);
        std::string text;
        for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i % 7) + " of the notes\n";
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        writer.add_file("notes/today.txt", {bytes, text.size()}, {0644, 1000, 1000, 1700000000});
        writer.set_options({2, 0, false}); // level 2, stored
        writer.add_file("notes/raw.bin", {bytes, 100}, {0600, 1000, 1000, 1700000000});
        writer.add_symlink("latest", "notes/today.txt", {0777, 1000, 1000, 1700000000});
        writer.finish();
    } catch (const std::exception& e) { // kiv::Error, std::invalid_argument
        std::fprintf(stderr, "make_archive: %s\n", e.what());
        return 1;
    }
    return 0;
}
