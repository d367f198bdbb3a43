// The command word: command letters, option letters (later ones win) and the
// look-ahead of o, q and w.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "common/cleanup.h"
#include "run_to_end.h"

namespace {

// The flags a command word can change, in one comparable record.
struct Flags {
    // The order here must match the list in flags_of: it is filled by position and the members are
    // all int, so two swapped entries would still compile and compare the wrong settings.
    int cmd, quiet, quiet_mode, verbose, noexec, force, text_mode, euc_mode, generic_format,
        noconvertcase, ignore_directory, verify_mode, output_to_stdout, new_archive,
        update_if_newer, delete_after_append, header_level, compress_method, verbose_listing;
    // Compares the whole record, so a letter that also changes a flag it should leave alone fails
    // just like one that sets too little. The extract directory is not part of the record and has
    // its own test.
    bool operator==(const Flags&) const = default;
};

Flags flags_of(const kiv::Settings& s) {
    return {s.cmd,
            s.quiet,
            s.quiet_mode,
            s.verbose,
            s.noexec,
            s.force,
            s.text_mode,
            s.euc_mode,
            s.generic_format,
            s.noconvertcase,
            s.ignore_directory,
            s.verify_mode,
            s.output_to_stdout,
            s.new_archive,
            s.update_if_newer,
            s.delete_after_append,
            s.header_level,
            s.compress_method,
            s.verbose_listing};
}

// Defaults with the changes a case names applied on top.
Flags defaults() {
    // Read from a freshly built Settings, so the cases state only differences and go on working
    // when a default value changes.
    return flags_of(kiv::Settings{});
}

// Runs the parser on a stored copy of the word. Use the returned extract_directory before the next
// call: growing the vector can move the strings, and a short string may keep its characters inside
// the object that moves.
kiv::Settings parse_settings(const std::string& word) {
    static std::vector<std::string> keep; // extract_directory points into the word
    keep.push_back(word);
    kiv::Settings settings;
    kiv::parse_command_word(keep.back().data(), settings);
    return settings;
}

Flags parse(const std::string& word) {
    return flags_of(parse_settings(word));
}

// One command word and the changes it must make to the defaults. expect is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct WordCase {
    const char* word;
    void (*expect)(Flags&);
};

// Each entry names every change its word makes, and what it leaves out must stay at the default.
// So "xp" says that p as an option letter touches none of the compared flags, though p as a
// command letter sets output_to_stdout. Letters are read from left to right: "ao52" is method 5
// followed by header level 2, and "aq12" is indicator style 1 followed by header level 2.
const WordCase word_cases[] = {
    {"a", [](Flags& f) { f.cmd = kiv::CMD_ADD; }},
    {"-a", [](Flags& f) { f.cmd = kiv::CMD_ADD; }},
    {"c", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.new_archive = 1; }},
    {"d", [](Flags& f) { f.cmd = kiv::CMD_DELETE; }},
    {"e", [](Flags& f) { f.cmd = kiv::CMD_EXTRACT; }},
    {"x", [](Flags& f) { f.cmd = kiv::CMD_EXTRACT; }},
    {"l", [](Flags& f) { f.cmd = kiv::CMD_LIST; }},
    {"m", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.delete_after_append = 1; }},
    {"p", [](Flags& f) { f.cmd = kiv::CMD_EXTRACT, f.output_to_stdout = 1; }},
    {"t", [](Flags& f) { f.cmd = kiv::CMD_EXTRACT, f.verify_mode = 1; }},
    {"u", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.update_if_newer = 1; }},
    {"v", [](Flags& f) { f.cmd = kiv::CMD_LIST, f.verbose_listing = 1; }},
    // Option letters after the command letter.
    {"a0", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.header_level = 0; }},
    {"a2", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.header_level = 2; }},
    {"a20", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.header_level = 0; }},
    {"ad", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.delete_after_append = 1; }},
    {"xe", [](Flags& f) { f.cmd = kiv::CMD_EXTRACT, f.text_mode = 1, f.euc_mode = 1; }},
    {"xf", [](Flags& f) { f.cmd = kiv::CMD_EXTRACT, f.force = 1; }},
    {"xi", [](Flags& f) { f.cmd = kiv::CMD_EXTRACT, f.ignore_directory = 1; }},
    {"xn", [](Flags& f) { f.cmd = kiv::CMD_EXTRACT, f.noexec = 1; }},
    {"xp", [](Flags& f) { f.cmd = kiv::CMD_EXTRACT; }},
    {"xt", [](Flags& f) { f.cmd = kiv::CMD_EXTRACT, f.text_mode = 1; }},
    {"lv", [](Flags& f) { f.cmd = kiv::CMD_LIST, f.verbose = 1; }},
    {"az", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.compress_method = 0; }},
    {"ag",
     [](Flags& f) {
         // The g sets three flags at once, header level 0 among them, which makes its place
         // relative to a digit matter.
         f.cmd = kiv::CMD_ADD, f.generic_format = 1, f.noconvertcase = 1, f.header_level = 0;
     }},
    // Later letters win.
    {"ag1",
     [](Flags& f) {
         // The g puts the level to 0 and the 1 after it raises it again; the other two flags of g
         // stay set.
         f.cmd = kiv::CMD_ADD, f.generic_format = 1, f.noconvertcase = 1, f.header_level = 1;
     }},
    {"a1g",
     [](Flags& f) {
         // The same letters the other way round: the level 1 is overwritten by the 0 that g
         // brings.
         f.cmd = kiv::CMD_ADD, f.generic_format = 1, f.noconvertcase = 1, f.header_level = 0;
     }},
    {"azo6", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.compress_method = 6; }},
    {"ao5z", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.compress_method = 0; }},
    // o: method letter, or end of word for method 1 at level 0.
    {"ao", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.compress_method = 1, f.header_level = 0; }},
    {"a2o5", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.compress_method = 5, f.header_level = 2; }},
    {"ao7", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.compress_method = 7; }},
    {"ao52", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.compress_method = 5, f.header_level = 2; }},
    // q: a following 0 or 1 is the indicator style, anything else is read on.
    {"aq", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.quiet = 1, f.force = 1; }},
    {"aq2", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.quiet = 1, f.force = 1, f.header_level = 2; }},
    {"aq1", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.quiet_mode = 1, f.force = 1; }},
    {"aq0", [](Flags& f) { f.cmd = kiv::CMD_ADD, f.quiet_mode = 0, f.force = 1; }},
    {"aq12",
     [](Flags& f) { f.cmd = kiv::CMD_ADD, f.quiet_mode = 1, f.force = 1, f.header_level = 2; }},
};

// Every test starts and ends with the defaults: the globals are process-wide.
class CommandWord : public ::testing::Test {
  protected:
    void SetUp() override { kiv::reset_cleanup_registry(); }
    void TearDown() override { kiv::reset_cleanup_registry(); }
};
// Every test starts and ends with the defaults: the globals are process-wide.
class CommandWordDeath : public ::testing::Test {
  protected:
    void SetUp() override { kiv::reset_cleanup_registry(); }
    void TearDown() override { kiv::reset_cleanup_registry(); }
};

TEST_F(CommandWord, SetsExactlyTheFlagsOfEachLetter) {
    for (const WordCase& c : word_cases) {
        // Built anew for each word, so that the changes of one case do not carry over into the
        // next.
        Flags expected = defaults();
        c.expect(expected);
        EXPECT_TRUE(parse(c.word) == expected) << "command word " << c.word;
    }
}

// A single '=' straight after the w is skipped and the rest is taken literally, so "xw==a" gives
// "=a". Option letters count only before the w: "xvw=d/e" is verbose, while the v of "xw=outv"
// belongs to the directory name.
TEST_F(CommandWord, WTakesTheRestOfTheWordAsDirectory) {
    const struct {
        const char* word;
        const char* directory;
        int verbose;
    } cases[] = {
        {"xw=out", "out", 0}, {"xwout", "out", 0}, {"xw=outv", "outv", 0}, {"xw", "", 0},
        {"xw=", "", 0},       {"xw==a", "=a", 0},  {"xvw=d/e", "d/e", 1},
    };
    for (const auto& c : cases) {
        const kiv::Settings settings = parse_settings(c.word);
        // A w with nothing after it gives an empty string, not null; null is kept for words
        // without a w, as the last check shows.
        ASSERT_NE(settings.extract_directory, nullptr) << c.word;
        EXPECT_STREQ(settings.extract_directory, c.directory) << c.word;
        EXPECT_EQ(flags_of(settings).verbose, c.verbose) << c.word;
    }
    EXPECT_EQ(parse_settings("x").extract_directory, nullptr);
}

// The patterns are anchored at both ends, so the message must be all that is printed, without a
// usage text around it. In "a1y2" the 1 is accepted first and the y is the letter reported.
TEST_F(CommandWordDeath, BadLettersEndWithStatusOneAndTheirMessage) {
    const struct {
        const char* word;
        const char* message;
    } cases[] = {
        {"ao8", "^Kiv: error option o8\n$"},
        {"aoz", "^Kiv: error option oz\n$"},
        {"ak", "^Kiv: Unknown option 'k'.\n$"},
        {"a1y2", "^Kiv: Unknown option 'y'.\n$"},
    };
    for (const auto& c : cases) {
        // The parser takes a writable character pointer, which a string literal cannot supply.
        std::string word = c.word;
        // EXPECT_EXIT runs the statement in a child process, so the exit ends that child and the
        // loop goes on with the next word.
        EXPECT_EXIT(kiv_test::exit_as_kiv([&] {
                        kiv::Settings settings;
                        kiv::parse_command_word(word.data(), settings);
                    }),
                    ::testing::ExitedWithCode(1), c.message)
            << c.word;
    }
}

TEST_F(CommandWordDeath, UnknownOrMissingCommandLetterPrintsTheUsage) {
    // One leading dash is skipped, so "-" is as empty as "", while the second dash of "--" stands
    // where the command letter belongs and is refused. "A" shows that command letters are
    // case-sensitive. The pattern is not anchored, so other text may come before the usage.
    for (const char* word : {"b", "", "-", "--", "A"}) {
        std::string copy = word;
        EXPECT_EXIT(kiv_test::exit_as_kiv([&] {
                        kiv::Settings settings;
                        kiv::parse_command_word(copy.data(), settings);
                    }),
                    ::testing::ExitedWithCode(1), "usage: kiv ")
            << '"' << word << '"';
    }
}

} // namespace
