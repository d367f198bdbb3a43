// Wildcard matching of entry names and operand selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/patmatch.h"

namespace {

TEST(Patmatch, Table) {
    const struct {
        const char* pattern;
        const char* string;
        int fold;
        int expected;
    } cases[] = {
        {"", "", 0, 1},
        {"", "a", 0, 0},
        {"a", "", 0, 0},
        {"*", "", 0, 1},
        {"*", "any/thing", 0, 1},
        {"**", "", 0, 1},
        {"*.c", "dir/x.c", 0, 1},
        {"*.c", "x.c.h", 0, 0},
        {"*.c", ".c", 0, 1},
        {"a?c", "abc", 0, 1},
        {"a?c", "ac", 0, 0},
        {"a?c", "a/c", 0, 1},
        {"?", "", 0, 0},
        {"a*", "a", 0, 1},
        {"a*b*c", "aXbYbZc", 0, 1},
        {"a*b*c", "aXbYbZ", 0, 0},
        {"*ab", "aab", 0, 1},
        {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, 0},
        {"dir/*", "dir/sub/f", 0, 1},
        {"[a]", "a", 0, 0}, // no bracket classes
        {"[a]", "[a]", 0, 1},
        {"\\*", "\\x", 0, 1}, // no escape character
        {"\\*", "*", 0, 0},
        {"abc", "ABC", 0, 0},
        {"abc", "ABC", 1, 1},
        {"ABC", "abc", 1, 1},
        {"*.C", "x.c", 1, 1},
        {"a?C", "Abc", 1, 1},
        {"\xe9", "\xe9", 0, 1},
        // Folding is ASCII letters only: never the bytes 0x20 apart that are
        // not letters, never bytes above 0x7f, whatever the locale.
        {"[", "{", 1, 0},
        {"@", "`", 1, 0},
        {"\xc9", "\xe9", 1, 0},
        {"\xe9", "\xe9", 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kiv::patmatch(c.pattern, c.string, c.fold), c.expected)
            << '"' << c.pattern << "\" against \"" << c.string << "\" fold " << c.fold;
    }
}

TEST(NeedFile, AnyOperandSelectsAndMatchingIsCaseSensitive) {
    EXPECT_EQ(kiv::need_file("whatever", {}), 1); // no operands: everything

    const std::vector<std::string> files = {"*.C", "doc/*", "exact"};
    EXPECT_EQ(kiv::need_file("x.c", files), 0);
    EXPECT_EQ(kiv::need_file("x.C", files), 1);
    EXPECT_EQ(kiv::need_file("doc/a/b.txt", files), 1);
    EXPECT_EQ(kiv::need_file("exact", files), 1);
    EXPECT_EQ(kiv::need_file("exact2", files), 0);
    EXPECT_EQ(kiv::need_file("src/exact", files), 0); // the whole stored name is matched
}

// --exclude: the whole path or its last component, of the path or of any
// directory it lies in.
TEST(ExcludedPath, WholePathOrLastComponentOfItOrOfADirectoryAbove) {
    const struct {
        const char* path;
        std::vector<std::string> patterns;
        bool excluded;
    } cases[] = {
        {"anything", {}, false},
        {"src/a.o", {"*.o"}, true},
        {"src/a.c", {"*.o"}, false},
        {"a.o", {"*.o"}, true},
        {"src/build", {"build"}, true},        // last component
        {"src/build/x/y.c", {"build"}, true},  // below an excluded directory
        {"src/build/", {"build"}, true},       // a directory entry's final '/'
        {"src/builder/x.c", {"build"}, false}, // whole components only
        {"src/rebuild", {"build"}, false},
        {"src/build", {"src/build"}, true},     // the whole path
        {"src/build/x.c", {"src/build"}, true}, // and below it
        {"other/src/build", {"src/build"}, false},
        {"src/build", {"src/*"}, true},
        {"src", {"src/*"}, false},
        {"src/a.c", {"s?c"}, true},
        {"src/a.c", {"S?C"}, false}, // case kept
        {"x/.git/HEAD", {".git"}, true},
        {"./x", {".*"}, false}, // "." and ".." name no file
        {"../up/x", {".*"}, false},
        {"./.hidden", {".*"}, true},
        {"./x", {"x"}, true},
        {"./src/build/f", {"src/build"}, true}, // the path from where it starts
        {".//./src/build", {"src/build"}, true},
        {"../up/x", {"up/x"}, true},
        {"a/./b", {"a/./b"}, true},
        {"a/../b", {".*"}, false},
        {"/abs/path/f", {"abs"}, true},
        {"/abs/path/f", {"/abs/path"}, true},
        {"a//b", {"a"}, true},
        {"a.c", {"x", "y", "a.*"}, true}, // any of the patterns
        {"a.c", {"x", "y"}, false},
        {"", {"*"}, false}, // nothing to match
        {"f", {"*"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kiv::excluded_path(c.path, c.patterns), c.excluded)
            << '"' << c.path << "\" with " << c.patterns.size() << " pattern(s), first \""
            << (c.patterns.empty() ? "" : c.patterns.front()) << '"';
    }
}

TEST(CompareByAscii, FoldsOnlyAsciiLetters) {
    const struct {
        const char* a;
        const char* b;
        bool fold;
        int sign;
    } cases[] = {
        {"abc", "ABC", true, 0},    {"abc", "ABC", false, 1}, {"[", "{", true, -1},
        {"\xc9", "\xe9", true, -1}, {"z", "\xe9", true, -1},  {"_", "a", true, 1},
    };
    for (const auto& c : cases) {
        const int result = kiv::compare_by_ascii(c.a, c.b, c.fold);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " " << c.b << " " << c.fold;
    }
}

// Every operand that selects an entry is noted, not only the first; the
// operands that selected nothing are reported once each, in their order.
TEST(OperandMatches, NotesEveryOperandAndReportsTheOthersOnce) {
    const std::vector<std::string> files = {"*.c", "a.c", "nope", "b/*", "nope", "*.h"};
    kiv::OperandMatches matches(files);
    EXPECT_FALSE(matches.selected_any());
    EXPECT_TRUE(matches.selects("a.c")); // by "*.c" and by "a.c"
    EXPECT_TRUE(matches.selects("x.c"));
    EXPECT_FALSE(matches.selects("b"));
    EXPECT_FALSE(matches.selects("a.C"));
    EXPECT_TRUE(matches.selected_any());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(matches.report_unselected());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kiv: Error: Not found in archive: nope\n"
                                                      "Kiv: Error: Not found in archive: b/*\n"
                                                      "Kiv: Error: Not found in archive: *.h\n");
    EXPECT_TRUE(matches.selects("b/c.h"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(matches.report_unselected());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kiv: Error: Not found in archive: nope\n");
}

TEST(OperandMatches, NoOperandsSelectEverythingAndReportNothing) {
    const std::vector<std::string> none;
    kiv::OperandMatches matches(none);
    EXPECT_TRUE(matches.selects("anything"));
    EXPECT_TRUE(matches.selects(""));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(matches.report_unselected());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
