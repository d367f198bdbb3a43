#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "commands/add.h"
#include "commands/rewrite.h"
#include "common/cleanup.h"
#include "format/header.h"
#include "format/header_write.h"

namespace {

int sign(int v) {
    return (v > 0) - (v < 0);
}

struct NameOrder {
    const char* a;
    const char* b;
    int expected; // sign of strcmp_filename(a, b)
};

// The '|' of a link's entry name ends its name part: a link sorts before any
// longer name sharing its name part, after a name that ends where its '|' is.
constexpr NameOrder name_orders[] = {
    {"abc", "ab|x", 1}, {"ab|x", "abc", -1}, {"ab|x", "ab|x", 0}, {"ab|x", "ab|y", -1},
    {"ab", "ab|x", -1}, {"ab|x", "ab", 1},   {"a", "b", -1},      {"b", "a", 1},
    {"", "", 0},        {"", "a", -1},       {"ab", "abc", -1},   {"dir/", "dir.c", 1},
    {"\xe9", "e", 1},   {"a|b", "a|bc", -1}, {"x|", "x|", 0},     {"same", "same", 0},
};

TEST(StrcmpFilename, OrdersNamesWithLinkSeparator) {
    for (const NameOrder& c : name_orders)
        EXPECT_EQ(sign(kiv::strcmp_filename(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
}

} // namespace

namespace {

// A file that grew after its status was taken: the coder stops at the cap set
// from the old size, so its output covers only part of what it read. The
// entry must then hold the stored bytes of the size in its header, never the
// cut compressed stream.
TEST(AddOne, FileGrownSinceStatusIsStoredNotCut) {
    kiv::reset_cleanup_registry();
    kiv::Settings settings;
    settings.quiet = 1;
    kiv_test::TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text += "line " + std::to_string(i % 97) + " of text\n";
    kiv_test::write_file(dir / "grown", text);

    struct stat status;
    ASSERT_EQ(lstat((dir / "grown").c_str(), &status), 0);
    status.st_size = 1000;
    kiv::EntryHeader header{};
    std::string name = "grown";
    kiv::init_header(name.c_str(), &status, &header, settings);

    std::FILE* file = std::fopen((dir / "grown").c_str(), "rb");
    std::FILE* archive = std::fopen((dir / "arc").c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(archive, nullptr);
    kiv::AddRun run{settings, settings.quiet};
    kiv::add_one(file, archive, &header, run);
    kiv::write_archive_tail(archive);
    std::fclose(file);

    std::rewind(archive);
    kiv::EntryHeader read{};
    ASSERT_EQ(kiv::get_header(archive, &read, false), 1);
    EXPECT_EQ(std::string(read.method, 5), "-qz0-");
    EXPECT_EQ(read.original_size, 1000);
    EXPECT_EQ(read.packed_size, 1000);
    std::string data(1000, '\0');
    ASSERT_EQ(std::fread(data.data(), 1, data.size(), archive), data.size());
    EXPECT_TRUE(data == text.substr(0, 1000));
    EXPECT_EQ(std::fgetc(archive), 0); // the end mark follows at once
    EXPECT_EQ(std::fgetc(archive), EOF);
    std::fclose(archive);
}

} // namespace
