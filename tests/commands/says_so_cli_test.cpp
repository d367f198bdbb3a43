// A command that did less than it was asked says so on standard error and
// ends with status 2 (1 when it ended on a fatal error), whatever the number
// of threads: operands that select nothing, no names to add, names stored
// without the parts that would lead outside, an archive without its end
// mark under t, and a file cut short by a fatal error.
#include "extract_archive_builder.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using kiv_test::build_archive;
using kiv_test::count_of;
using kiv_test::file_entry;
using kiv_test::file_exists;
using kiv_test::read_file;
using kiv_test::RunResult;
using kiv_test::TempDir;
using kiv_test::write_file;

// src/a.txt and src/b.txt, stored.
std::string two_files() {
    // The archive's last byte is its end mark. The cases that need an archive cut at an entry
    // boundary drop just that byte and keep both entries whole.
    return build_archive({file_entry("src/a.txt", "a\n"), file_entry("src/b.txt", "b\n")});
}

// One row of the table: prepare sets up the files, kiv runs with args and input, then status,
// err_lines and check judge the result. The test repeats this for several thread counts, so
// prepare and check must work in a new directory each time.
struct SaysSoCase {
    // Also becomes the test's name through case_name, so it has to be unique and made of letters,
    // digits and underscores.
    const char* label;
    // Prepares the directory `dir`, whose "work" is the working directory.
    std::function<void(const TempDir& dir)> prepare;
    // An argument that starts with @DIR@ gets the temporary directory's path in its place, which
    // is not known yet when the table is built.
    std::vector<std::string> args;
    std::string input; // standard input; "" runs with /dev/null
    int status;
    // An empty list is a stricter demand than it looks: standard error must then be completely
    // empty.
    std::vector<std::string> err_lines; // each stands exactly once in the errors
    // What the run left, checked after the run.
    std::function<void(const TempDir& dir, const RunResult& run)> check;
};

// Creates "work" itself, so a prepare function that calls this must not make the directory first
// but can add more files to it afterwards.
void archive_in_work(const TempDir& dir, const std::string& bytes) {
    mkdir((dir / "work").c_str(), 0755);
    write_file(dir / "work/arc.lzh", bytes);
}

std::function<void(const TempDir&)> with_archive(std::string bytes) {
    // The bytes are captured by copy, because the parameter is gone by the time the test calls the
    // returned function.
    return [bytes](const TempDir& dir) { archive_in_work(dir, bytes); };
}

void nothing_to_check(const TempDir&, const RunResult&) {}

// The project tree beside the working directory: ../project/a, ../project/sub/b.
void project_beside(const TempDir& dir) {
    // Only "work" is the working directory, so the command can reach the project solely through
    // "../" or an absolute path, and those are the names that get cut.
    mkdir((dir / "work").c_str(), 0755);
    mkdir((dir / "project").c_str(), 0755);
    mkdir((dir / "project/sub").c_str(), 0755);
    write_file(dir / "project/a", "a\n");
    write_file(dir / "project/sub/b", "b\n");
}

// Extracts work/b.lzh into a fresh directory and expects `names` there.
void extracts_under(const TempDir& dir, const std::vector<std::string>& names) {
    // The target lies beside "work", so files found under it can only come from the extraction and
    // not from the tree that was archived.
    mkdir((dir / "out").c_str(), 0755);
    kiv_test::RunOptions options = kiv_test::in_dir(dir / "out");
    // No names are to be read from standard input, so it is at its end from the start.
    options.stdin_null = true;
    const RunResult x = kiv_test::run_kiv({"xq", dir / "work/b.lzh"}, options);
    EXPECT_EQ(x.status, 0) << x.err;
    // Only the presence of these names is checked; further files in the directory do not fail the
    // case.
    for (const std::string& name : names)
        EXPECT_TRUE(file_exists(dir / ("out/" + name))) << name << "\n" << x.err;
}

const std::string not_found = "Kiv: Error: Not found in archive: ";
// Ends with the archive name as given on the command line, so the case that reads its archive from
// "-" spells out its own line.
const std::string no_end_mark = "Kiv: Error: No end mark, the archive may be cut short: arc.lzh";

const std::vector<SaysSoCase>& cases() {
    // Built once, on the first call, and kept until the program ends. References to its rows
    // therefore stay valid, and an index means the same row for the test, its name and the range
    // at the end.
    static const std::vector<SaysSoCase> table = {
        // Operands that select no entry, for every command that selects.
        {"extract_no_match",
         with_archive(two_files()),
         {"x", "arc.lzh", "src/a.tx"},
         "",
         2,
         {not_found + "src/a.tx"},
         [](const TempDir& dir, const RunResult&) { EXPECT_FALSE(file_exists(dir / "work/src")); }},
        {"e_no_match",
         with_archive(two_files()),
         {"e", "arc.lzh", "src/a.tx"},
         "",
         2,
         {not_found + "src/a.tx"},
         nothing_to_check},
        {"print_no_match",
         with_archive(two_files()),
         {"pq", "arc.lzh", "src/a.tx"},
         "",
         2,
         {not_found + "src/a.tx"},
         [](const TempDir&, const RunResult& run) { EXPECT_EQ(run.out, ""); }},
        {"test_no_match",
         with_archive(two_files()),
         {"t", "arc.lzh", "src/a.tx"},
         "",
         2,
         {not_found + "src/a.tx"},
         nothing_to_check},
        {"list_no_match",
         with_archive(two_files()),
         {"l", "arc.lzh", "src/a.tx"},
         "",
         2,
         {not_found + "src/a.tx"},
         nothing_to_check},
        {"verbose_list_no_match",
         with_archive(two_files()),
         {"v", "arc.lzh", "src/a.tx"},
         "",
         2,
         {not_found + "src/a.tx"},
         nothing_to_check},
        {"some_match_each_miss_once",
         with_archive(two_files()),
         {"x", "arc.lzh", "nope", "src/a.txt", "*.c", "nope"},
         "",
         2,
         {not_found + "*.c", not_found + "nope"},
         [](const TempDir& dir, const RunResult&) {
             // The good operand is still carried out although others miss. "nope" is given twice
             // and must be reported once, and src/b.txt, which nobody asked for, must not appear.
             EXPECT_EQ(read_file(dir / "work/src/a.txt"), "a\n");
             EXPECT_FALSE(file_exists(dir / "work/src/b.txt"));
         }},
        {"every_operand_matches",
         with_archive(two_files()),
         {"t", "arc.lzh", "*a.txt", "src/*"},
         "",
         0,
         {},
         nothing_to_check},
        {"names_from_standard_input_no_match",
         with_archive(two_files()),
         {"l", "arc.lzh"},
         "src/a.txt\nmissing\n",
         2,
         {not_found + "missing"},
         nothing_to_check},
        {"delete_no_match_leaves_archive_and_backup",
         [](const TempDir& dir) {
             archive_in_work(dir, two_files());
             // A backup from before this run. Replacing it would lose its content for nothing,
             // since a delete that matches no entry changes nothing in the archive.
             write_file(dir / "work/arc.bak", "the only copy of an earlier archive");
         },
         {"d", "arc.lzh", "src/a.tx"},
         "",
         2,
         {not_found + "src/a.tx"},
         [](const TempDir& dir, const RunResult& run) {
             EXPECT_EQ(run.out, "");
             // Byte for byte the same archive, and the listing below adds that no temporary file
             // stays beside it.
             EXPECT_EQ(read_file(dir / "work/arc.lzh"), two_files());
             EXPECT_EQ(read_file(dir / "work/arc.bak"), "the only copy of an earlier archive");
             EXPECT_EQ(kiv_test::names_in(dir / "work"),
                       (std::set<std::string>{"arc.bak", "arc.lzh"}));
         }},
        {"delete_partly_matching_deletes_the_rest",
         with_archive(two_files()),
         {"d", "arc.lzh", "src/a.txt", "src/z"},
         "",
         2,
         {not_found + "src/z"},
         [](const TempDir& dir, const RunResult& run) {
             EXPECT_EQ(run.out, "delete src/a.txt\n");
             // Here one operand does match, so the archive is rewritten: the backup holds both
             // entries, and the new archive equals one built from src/b.txt alone, end mark
             // included.
             EXPECT_EQ(read_file(dir / "work/arc.bak"), two_files());
             EXPECT_EQ(read_file(dir / "work/arc.lzh"),
                       build_archive({file_entry("src/b.txt", "b\n")}));
         }},
        // Names for an archive written to standard output.
        {"add_to_standard_output_reads_names",
         [](const TempDir& dir) {
             // The names on standard input are the directory src and then its two files by
             // themselves. Both files are thus asked for twice, and the check wants each in the
             // listing once.
             mkdir((dir / "work").c_str(), 0755);
             mkdir((dir / "work/src").c_str(), 0755);
             write_file(dir / "work/src/one", "one\n");
             write_file(dir / "work/src/two", "two\n");
         },
         {"a", "-"},
         "src\nsrc/one\nsrc/two\n",
         0,
         {},
         [](const TempDir& dir, const RunResult& run) {
             kiv_test::RunOptions options = kiv_test::in_dir(dir / "work");
             // The archive went to standard output, so its bytes are fed to a second run that
             // lists them from standard input.
             options.input = run.out;
             const RunResult listing = kiv_test::run_kiv({"lq", "-"}, options);
             EXPECT_EQ(listing.status, 0) << listing.err;
             EXPECT_EQ(count_of(listing.out, "src/one"), 1u) << listing.out;
             EXPECT_EQ(count_of(listing.out, "src/two"), 1u) << listing.out;
         }},
        {"add_to_standard_output_without_names",
         [](const TempDir& dir) { mkdir((dir / "work").c_str(), 0755); },
         {"a", "-"},
         "",
         2,
         {"Kiv: Error: No files given in argument, do nothing. "},
         nothing_to_check},
        {"add_without_names",
         [](const TempDir& dir) { mkdir((dir / "work").c_str(), 0755); },
         {"a", "arc.lzh"},
         "",
         2,
         {"Kiv: Error: No files given in argument, do nothing. "},
         [](const TempDir& dir, const RunResult&) {
             // With nothing to add, not even an empty archive is created.
             EXPECT_FALSE(file_exists(dir / "work/arc.lzh"));
         }},
        // Names stored without what leads outside, so that x takes them.
        {"parent_directory_operand",
         project_beside,
         {"aq", "b.lzh", "../project"},
         "",
         0,
         {"Kiv: Leading \"/\" and \"../\" are left out of stored names, as in ../project"},
         [](const TempDir& dir, const RunResult&) {
             // "../project" keeps its last part, so ../project/sub/b is stored as project/sub/b
             // and lands below the directory it is extracted into.
             extracts_under(dir, {"project/a", "project/sub/b"});
         }},
        {"nothing_left_of_a_directory_name",
         project_beside,
         {"aq", "b.lzh", "../project/sub/.."},
         "",
         0,
         {"Kiv: Leading \"/\" and \"../\" are left out of stored names, as in "
          "../project/sub/.."},
         [](const TempDir& dir, const RunResult&) {
             // Its members are stored, under their names within it.
             extracts_under(dir, {"a", "sub/b"});
         }},
        {"absolute_operand_and_a_second_cut_name_one_notice",
         project_beside,
         {"aq", "b.lzh", "../project/sub", "@DIR@/project/a"},
         "",
         0,
         {"Kiv: Leading \"/\" and \"../\" are left out of stored names, as in ../project/sub"},
         [](const TempDir& dir, const RunResult& run) {
             // Both operands are cut, but the notice appears once and quotes the first. Counting
             // the fixed part of the text catches a second notice that names the other operand.
             EXPECT_EQ(count_of(run.err, "left out of stored names"), 1u) << run.err;
             // The stored name is the absolute path without its leading slashes: "/tmp/d" would
             // give "tmp/d", and the file comes out as out/tmp/d/project/a.
             const std::string absolute = dir.path().substr(dir.path().find_first_not_of('/'));
             extracts_under(dir, {"project/sub/b", absolute + "/project/a"});
         }},
        // An archive that ends without its end mark: t says so, the others
        // read what is there.
        {"test_empty_file",
         with_archive(""),
         {"t", "arc.lzh"},
         "",
         2,
         {no_end_mark},
         nothing_to_check},
        {"test_cut_at_entry_boundary",
         with_archive(two_files().substr(0, two_files().size() - 1)),
         {"tq", "arc.lzh"},
         "",
         2,
         {no_end_mark},
         nothing_to_check},
        {"test_from_standard_input_cut_at_entry_boundary",
         [](const TempDir& dir) { mkdir((dir / "work").c_str(), 0755); },
         {"tq", "-"},
         two_files().substr(0, two_files().size() - 1),
         2,
         {"Kiv: Error: No end mark, the archive may be cut short: -"},
         nothing_to_check},
        {"test_whole", with_archive(two_files()), {"tq", "arc.lzh"}, "", 0, {}, nothing_to_check},
        {"extract_cut_at_entry_boundary",
         with_archive(two_files().substr(0, two_files().size() - 1)),
         {"xq", "arc.lzh"},
         "",
         0,
         {},
         [](const TempDir& dir, const RunResult&) {
             // Only the end mark is missing, so the last entry is complete and must be extracted
             // in full, with status 0.
             EXPECT_EQ(read_file(dir / "work/src/b.txt"), "b\n");
         }},
        {"list_empty_file", with_archive(""), {"lq", "arc.lzh"}, "", 0, {}, nothing_to_check},
        // A fatal error while a file is written removes it and names it.
        {"extract_truncated_entry",
         with_archive(build_archive({file_entry("first", "first\n"),
                                     file_entry("cut", std::string(40000, 'c'))})
                          .substr(0, 20000)),
         {"xq", "arc.lzh"},
         "",
         1,
         {"Kiv: Fatal error: file read error", "Kiv: Removing cut"},
         [](const TempDir& dir, const RunResult&) {
             // The cut at 20000 bytes falls inside the 40000 bytes of the second entry. The first
             // was finished before the error and stays, while the partly written one is removed.
             EXPECT_EQ(read_file(dir / "work/first"), "first\n");
             EXPECT_FALSE(file_exists(dir / "work/cut"));
         }},
        {"extract_truncated_entry_into_directory",
         with_archive(build_archive({file_entry("cut", std::string(40000, 'c'))}).substr(0, 9000)),
         {"xqw=out", "arc.lzh"},
         "",
         1,
         {"Kiv: Fatal error: file read error", "Kiv: Removing out/cut"},
         [](const TempDir& dir, const RunResult&) {
             // The name in the removal message and the file that is removed both include the
             // directory given with w=.
             EXPECT_FALSE(file_exists(dir / "work/out/cut"));
         }},
        // With f, what stands in the way of a file is replaced without a word
        // when it can be removed; a directory with members stays.
        {"force_replaces_what_stands_in_the_way",
         [](const TempDir& dir) {
             archive_in_work(dir,
                             build_archive({file_entry("empty", "1\n"), file_entry("fifo", "2\n"),
                                            file_entry("full", "3\n")}));
             // An empty directory can be removed, so a file takes its place.
             mkdir((dir / "work/empty").c_str(), 0755);
             // Opening a fifo for writing waits until somebody reads it, so the extraction has to
             // replace it and not write into it.
             mkfifo((dir / "work/fifo").c_str(), 0644);
             mkdir((dir / "work/full").c_str(), 0755);
             // This member is what keeps the directory from being removed. That entry fails with
             // an error, the run ends with status 2, and the two other entries are still
             // extracted.
             write_file(dir / "work/full/member", "kept\n");
         },
         {"xqf", "arc.lzh"},
         "",
         2,
         {"Kiv: Error: Cannot extract full: File exists"},
         [](const TempDir& dir, const RunResult&) {
             EXPECT_EQ(read_file(dir / "work/empty"), "1\n");
             EXPECT_EQ(read_file(dir / "work/fifo"), "2\n");
             EXPECT_EQ(read_file(dir / "work/full/member"), "kept\n");
         }},
    };
    return table;
}

// The parameter is an index into cases(), not the row itself, which leaves a plain number for the
// framework to print and lets case_name look up the label.
class SaysSo : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SaysSo, OnStandardErrorWithItsStatus) {
    const SaysSoCase& c = cases()[GetParam()];
    // Holds the error text of the first run that printed something, as the measure for the runs
    // with other thread counts.
    std::string reference_err;
    for (const char* threads : {"1", "2", "7"}) {
        SCOPED_TRACE(std::string(c.label) + " with " + threads + " threads");
        // A new directory for each thread count, because a run changes its files and the next one
        // has to start from the same state.
        TempDir dir;
        // Has to come before the run, since it creates the "work" directory the command is started
        // in.
        c.prepare(dir);
        kiv_test::RunOptions options = kiv_test::in_dir(dir / "work");
        // A command that reads names from standard input then meets the end at once and does not
        // wait for whatever the test program's own input is.
        if (c.input.empty())
            options.stdin_null = true;
        else
            options.input = c.input;
        options.env.push_back(std::string("KIV_THREADS=") + threads);
        // Works on a copy: the table is shared by all rounds, and @DIR@ stands for a different
        // directory in each of them.
        std::vector<std::string> args = c.args;
        // The marker is five characters long and is recognised only at the start, so
        // "@DIR@/project/a" becomes the directory's path followed by "/project/a".
        for (std::string& arg : args)
            if (arg.rfind("@DIR@", 0) == 0) arg = dir.path() + arg.substr(5);
        const RunResult run = kiv_test::run_kiv(args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        // The newline is part of the search, so a longer line does not count as a match: an error
        // about "src/a.txt" would not pass for the one about "src/a.tx".
        for (const std::string& line : c.err_lines)
            EXPECT_EQ(count_of(run.err, line + "\n"), 1u) << line << "\n" << run.err;
        if (c.err_lines.empty()) {
            EXPECT_EQ(run.err, "");
        }
        c.check(dir, run);
        // The same errors whatever the thread count.
        if (reference_err.empty()) {
            // When the first run printed no errors this branch is taken again in the later rounds;
            // the demand for empty output above covers those cases.
            reference_err = run.err;
        } else {
            // The directory's path differs from round to round, so this comparison holds only
            // while the messages do not contain it. The case with an absolute operand meets that
            // because its notice quotes the other, relative one.
            EXPECT_EQ(run.err, reference_err);
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
    return cases()[info.param].label;
}

// The end of the range is exclusive and taken from the table, so a new row becomes a test of its
// own without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, SaysSo, ::testing::Range<std::size_t>(0, cases().size()),
                         case_name);

} // namespace
