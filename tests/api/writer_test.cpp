// kiv::Writer against `kiv a`: for the same files, options and order the
// archives are the same bytes, at header levels 0, 1 and 2 and with methods
// 0, 1, 5, 6 and 7; what the writer refuses; readers and writers on two
// threads at once.
#include <kiv/kiv.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "harness.h"

namespace {

// The span is a view of the string's own bytes and copies nothing, so the string must outlive the
// span and stay unchanged while it is used.
std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string text_of(const std::vector<unsigned char>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// AT_SYMLINK_NOFOLLOW sets the time of a link itself; without it, a call on a link would change
// the file it points to.
void set_time(const std::string& path, std::int64_t time) {
    const struct timespec times[2] = {{static_cast<time_t>(time), 0},
                                      {static_cast<time_t>(time), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A small tree of every kind `kiv a` stores: compressible text, noise that
// is stored, an empty file, a one-byte file, a directory and a link.
void make_tree(const kiv_test::TempDir& dir) {
    ASSERT_EQ(mkdir((dir / "docs").c_str(), 0750), 0);
    kiv_test::write_file(dir / "docs/notes.txt", kiv_test::text_bytes(90000, 7));
    kiv_test::write_file(dir / "docs/noise.bin", kiv_test::random_bytes(5000, 8));
    kiv_test::write_file(dir / "empty", "");
    kiv_test::write_file(dir / "one", "x");
    chmod((dir / "docs/notes.txt").c_str(), 0640);
    chmod((dir / "one").c_str(), 0755);
    ASSERT_EQ(symlink("docs/notes.txt", (dir / "link").c_str()), 0);
    set_time(dir / "docs/notes.txt", 1300000000);
    set_time(dir / "docs/noise.bin", 1400000000);
    set_time(dir / "empty", 1500000000);
    // Twelve years of 365 days, 378432000 seconds, leave out three leap days, so this is 29
    // December 1981.
    set_time(dir / "one", 86400 * 365 * 12);
    set_time(dir / "link", 1200000000);
    // The directory's time goes last: creating notes.txt and noise.bin in it moves its
    // modification time and would undo an earlier call.
    set_time(dir / "docs", 1100000000);
}

// lstat describes a link itself and not its target. The mask 07777 drops the file type from
// st_mode, so 0100640 becomes 0640. Owner and group are cut to 16 bits: a uid of 65537 becomes 1.
kiv::EntryAttributes attributes_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    kiv::EntryAttributes attributes;
    attributes.permissions = static_cast<std::uint16_t>(status.st_mode & 07777);
    attributes.uid = static_cast<std::uint16_t>(status.st_uid);
    attributes.gid = static_cast<std::uint16_t>(status.st_gid);
    attributes.time = status.st_mtime;
    return attributes;
}

// Writes with `writer` the entries of `archive` (as `kiv a2` made it, with
// the whole names) from the files under `dir`, in the archive's order.
void write_like(kiv::Writer& writer, const std::string& archive, const kiv_test::TempDir& dir) {
    // The archive serves as a list of names, kinds and link targets; data and attributes are read
    // afresh from the files.
    kiv::Reader reader(archive);
    while (reader.next()) {
        const kiv::Entry& entry = reader.entry();
        std::string path = dir / entry.name;
        if (entry.kind == kiv::EntryKind::directory) {
            // A directory's name in the archive ends in a slash, and pop_back takes it off the
            // path: docs/ becomes docs. The name given to the writer keeps it.
            path.pop_back();
            writer.add_directory(entry.name, attributes_of(path));
        } else if (entry.kind == kiv::EntryKind::symlink) {
            writer.add_symlink(entry.name, entry.link_target, attributes_of(path));
        } else {
            // The string from read_file is a temporary that lives until the end of this statement,
            // so the span into it is good for this call and no longer.
            writer.add_file(entry.name, bytes_of(kiv_test::read_file(path)), attributes_of(path));
        }
    }
    writer.finish();
}

// One command word with the level and method the writer needs to match it; a0o5, for example,
// pairs with level 0 and method 5.
struct AddCase {
    const char* command; // the command word of `kiv a`
    int level;
    int method;
    bool generic = false;
};

class WriterLikeAdd : public testing::TestWithParam<AddCase> {};

// The command line's archive is the reference, and the writer makes it three times: to a callback,
// to a path and to a descriptor. The archives lie beside the tree, but just the four operands are
// packed, so no archive becomes an entry of another.
TEST_P(WriterLikeAdd, SameBytesAsKivA) {
    const AddCase& c = GetParam();
    kiv_test::TempDir dir;
    make_tree(dir);
    const std::vector<std::string> operands = {"docs", "empty", "one", "link"};
    const auto add = [&](const char* command, const char* archive) {
        std::vector<std::string> args = {command, archive};
        args.insert(args.end(), operands.begin(), operands.end());
        const kiv_test::RunResult added = kiv_test::run_kiv(args, kiv_test::in_dir(dir.path()));
        EXPECT_EQ(added.status, 0) << added.err;
    };
    // Level 0 keeps the file part of a name only: the order and the whole
    // names come from a level-2 archive of the same files.
    add("a2", "order.lzh");
    add(c.command, "a.lzh");
    const std::string by_kiv = kiv_test::read_file(dir / "a.lzh");

    kiv::WriterOptions options;
    options.header_level = c.level;
    options.method = c.method;
    options.generic = c.generic;

    // To a sink.
    std::string by_sink;
    {
        kiv::Writer writer(
            [&](std::span<const unsigned char> b) { by_sink.append(b.begin(), b.end()); }, options);
        write_like(writer, dir / "order.lzh", dir);
    }
    EXPECT_TRUE(by_sink == by_kiv)
        << c.command << ": " << by_sink.size() << " bytes, kiv a wrote " << by_kiv.size();
    // To a path and to a descriptor.
    {
        kiv::Writer writer(dir / "b.lzh", options);
        write_like(writer, dir / "order.lzh", dir);
    }
    EXPECT_TRUE(kiv_test::read_file(dir / "b.lzh") == by_kiv) << c.command;
    // The caller owns this descriptor and the writer must leave it open: had the writer closed it,
    // the checked close after the block would fail.
    const int fd = open((dir / "c.lzh").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        kiv::Writer writer(fd, options);
        write_like(writer, dir / "order.lzh", dir);
    }
    EXPECT_EQ(close(fd), 0);
    EXPECT_TRUE(kiv_test::read_file(dir / "c.lzh") == by_kiv) << c.command;

    // And kiv tests what the writer wrote.
    const kiv_test::RunResult tested =
        kiv_test::run_kiv({"t", "c.lzh"}, kiv_test::in_dir(dir.path()));
    EXPECT_EQ(tested.status, 0) << tested.err;
}

// The last argument builds each case's name, such as a0z_level0_method0. GoogleTest needs these
// names to be unique, and the command word makes them so: a0 and ag share level 0 and method 7.
INSTANTIATE_TEST_SUITE_P(LevelsAndMethods, WriterLikeAdd,
                         testing::Values(AddCase{"a0z", 0, 0}, AddCase{"a1z", 1, 0},
                                         AddCase{"a2z", 2, 0}, AddCase{"ao", 0, 1},
                                         AddCase{"a0o5", 0, 5}, AddCase{"a1o5", 1, 5},
                                         AddCase{"a2o5", 2, 5}, AddCase{"a0o6", 0, 6},
                                         AddCase{"a1o6", 1, 6}, AddCase{"a2o6", 2, 6},
                                         AddCase{"a0", 0, 7}, AddCase{"a", 1, 7},
                                         AddCase{"a2", 2, 7}, AddCase{"ag", 0, 7, true}),
                         [](const testing::TestParamInfo<AddCase>& info) {
                             return std::string(info.param.command) + "_level" +
                                    std::to_string(info.param.level) + "_method" +
                                    std::to_string(info.param.method);
                         });

TEST(Writer, MethodOneAtEveryLevelReadsBack) {
    // The command line writes "-qz1-" at level 0 only; the writer at any.
    const std::string text = kiv_test::text_bytes(40000, 3);
    for (int level : {0, 1, 2}) {
        std::string archive;
        kiv::Writer writer(
            [&](std::span<const unsigned char> b) { archive.append(b.begin(), b.end()); },
            {level, 1, false});
        writer.add_file("t.txt", bytes_of(text));
        writer.finish();
        // The view is taken after finish, since an append to the archive may move the string's
        // bytes.
        kiv::Reader reader(bytes_of(archive));
        ASSERT_TRUE(reader.next());
        EXPECT_EQ(reader.entry().method, "-qz1-");
        EXPECT_EQ(reader.entry().header_level, level);
        EXPECT_TRUE(text_of(reader.read()) == text);
        EXPECT_FALSE(reader.next());
    }
}

TEST(Writer, FromAStreamAndFromASourceAsFromBytes) {
    const std::string text = kiv_test::text_bytes(70000, 4);
    std::string from_bytes, from_stream, from_source;
    // The sink it returns holds a reference, so the string must outlive the writer that uses it.
    const auto sink_to = [](std::string& to) {
        return [&to](std::span<const unsigned char> b) { to.append(b.begin(), b.end()); };
    };
    {
        kiv::Writer writer(sink_to(from_bytes));
        writer.add_file("f", bytes_of(text), {0600, 1, 2, 1234567890});
        writer.finish();
    }
    {
        kiv::Writer writer(sink_to(from_stream));
        std::istringstream in(text);
        writer.add_file("f", in, {0600, 1, 2, 1234567890});
        writer.finish();
    }
    {
        kiv::Writer writer(sink_to(from_source));
        std::size_t at = 0;
        writer.add_file(
            "f",
            [&](std::span<unsigned char> into) {
                // Short reads: a few bytes at a time.
                const std::size_t n = std::min<std::size_t>({into.size(), 777, text.size() - at});
                std::copy_n(text.data() + at, n, into.data());
                at += n;
                return n;
            },
            {0600, 1, 2, 1234567890});
        writer.finish();
    }
    EXPECT_TRUE(from_stream == from_bytes);
    EXPECT_TRUE(from_source == from_bytes);
    kiv::Reader reader(bytes_of(from_bytes));
    ASSERT_TRUE(reader.next());
    // The mode read back holds the file type too: 0100000 for a regular file, joined with the
    // permissions 0600.
    EXPECT_EQ(reader.entry().mode, 0100600);
    EXPECT_EQ(reader.entry().uid, 1);
    EXPECT_EQ(reader.entry().gid, 2);
    EXPECT_EQ(reader.entry().time, 1234567890);
}

TEST(Writer, OptionsChangeBetweenEntries) {
    std::string archive;
    kiv::Writer writer(
        [&](std::span<const unsigned char> b) { archive.append(b.begin(), b.end()); });
    const std::string text = kiv_test::text_bytes(20000, 5);
    writer.add_file("seven", bytes_of(text));
    // set_options applies to the entries added after it. The first entry has the default options,
    // which the expected list shows to be level 1 and method 7.
    writer.set_options({2, 5, false});
    writer.add_file("five", bytes_of(text));
    writer.set_options({0, 0, false});
    writer.add_file("stored", bytes_of(text));
    writer.finish();
    std::vector<std::pair<std::string, int>> seen;
    // Headers of levels 1, 2 and 0 follow each other in one archive, and the walk must find the
    // next one whatever the level of the one before.
    kiv::walk_headers(bytes_of(archive), [&](const kiv::Entry& e) {
        seen.emplace_back(e.method, e.header_level);
        return true;
    });
    const std::vector<std::pair<std::string, int>> want = {
        {"-qz7-", 1}, {"-qz5-", 2}, {"-qz0-", 0}};
    EXPECT_EQ(seen, want);
}

TEST(Writer, RefusesWhatTheFormatCannotHold) {
    std::string archive;
    const kiv::Sink sink = [&](std::span<const unsigned char> b) {
        archive.append(b.begin(), b.end());
    };
    for (int method : {-1, 2, 3, 4, 8, 9, 10, 11, 42})
        EXPECT_THROW(kiv::Writer(sink, {1, method, false}), std::invalid_argument) << method;
    for (int level : {-1, 3})
        EXPECT_THROW(kiv::Writer(sink, {level, 7, false}), std::invalid_argument) << level;
    kiv::Writer writer(sink);
    EXPECT_THROW(writer.set_options({1, 2, false}), std::invalid_argument);
    EXPECT_THROW(writer.add_file("", bytes_of("x")), std::invalid_argument);
    // A name longer than the 255 bytes of a header's name is kiv's fatal
    // error, with the system's reason.
    try {
        writer.add_file(std::string(300, 'n'), bytes_of("x"));
        ADD_FAILURE() << "a 300-byte name was written";
    } catch (const kiv::Error& e) {
        EXPECT_EQ(e.system_error(), ENAMETOOLONG);
    }
    // A file part too long for level 0's one-byte size.
    writer.set_options({0, 7, false});
    // 240 bytes are within the 255 allowed for a name, so what refuses this one is the size of the
    // whole header, which level 0 must fit in one byte.
    EXPECT_THROW(writer.add_file(std::string(240, 'n'), bytes_of("x")), kiv::Error);
    // The refused calls leave the writer usable, so finish still succeeds. After it, adding an
    // entry and finishing again are both logic errors.
    writer.finish();
    EXPECT_THROW(writer.add_file("late", bytes_of("x")), std::logic_error);
    EXPECT_THROW(writer.finish(), std::logic_error);
    // The single zero byte is the end mark from finish. It stands alone, so the refused
    // constructors and entries above put nothing into the sink.
    EXPECT_EQ(archive, std::string(1, '\0'));
}

TEST(Writer, AnUnwritablePathIsAnErrorWithoutOutput) {
    kiv_test::TempDir dir;
    testing::internal::CaptureStderr();
    // The constructor opens the path, so it throws before an entry is added. The empty capture
    // shows that the failure reaches the caller as an exception, with nothing printed.
    EXPECT_THROW(kiv::Writer(dir / "no/such/dir/a.lzh"), kiv::Error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Codec, MethodsThatCannotBeDoneAreRefused) {
    const std::string text = "some text, some text, some text";
    // Method 0 is refused here although the writer accepts it for storing.
    for (int method : {-1, 0, 2, 3, 4, 8, 9, 10, 11, 12, 42})
        EXPECT_THROW(kiv::compress(bytes_of(text), method), std::invalid_argument) << method;
    for (int method : {-1, 11, 12, 42})
        EXPECT_THROW(kiv::decompress(bytes_of(text), method, text.size(), {}),
                     std::invalid_argument)
            << method;
    // Stored data decode to themselves.
    for (int method : {0, 10}) {
        std::string back;
        kiv::decompress(bytes_of(text), method, text.size(),
                        [&](std::span<const unsigned char> b) { back.append(b.begin(), b.end()); });
        EXPECT_EQ(back, text) << method;
    }
}

TEST(Codec, EveryMethodHasItsName) {
    // The index in this list is the method number, so a new method needs its name at the matching
    // place. The size check stops the test before the loop can run past the end.
    const char* const names[] = {"-qz0-", "-qz1-", "-qz2-", "-qz3-", "-qz4-", "-qz5-",
                                 "-qz6-", "-qz7-", "-lzs-", "-lz5-", "-lz4-", "-qzd-"};
    ASSERT_EQ(std::size(names), static_cast<std::size_t>(kiv::method_count));
    for (int method = 0; method < kiv::method_count; ++method) {
        EXPECT_EQ(kiv::method_name(method), names[method]);
        EXPECT_EQ(kiv::method_number(names[method]), method);
    }
    // The numbers end at 11. method_name throws outside the range, while method_number answers an
    // unknown name with -1.
    EXPECT_THROW(kiv::method_name(12), std::invalid_argument);
    EXPECT_THROW(kiv::method_name(-1), std::invalid_argument);
    EXPECT_EQ(kiv::method_number("-qz8-"), -1);
    // can_compress says yes to 0, which the writer stores with, although kiv::compress refuses it.
    // Method 11 has a name but can be neither compressed nor decompressed.
    for (int method : {0, 1, 5, 6, 7}) EXPECT_TRUE(kiv::can_compress(method));
    for (int method : {2, 3, 4, 8, 9, 10, 11}) EXPECT_FALSE(kiv::can_compress(method));
    for (int method = 0; method <= 10; ++method) EXPECT_TRUE(kiv::can_decompress(method));
    EXPECT_FALSE(kiv::can_decompress(11));
}

// Two readers and two writers at once on two threads: each object is its
// own, so ThreadSanitizer sees nothing shared.
TEST(Threads, TwoReadersAndTwoWritersShareNothing) {
    // Each thread writes to the archive and failure text passed to it, and the main thread looks
    // at them after both joins, so no lock is needed.
    const auto work = [](int seed, std::string& archive, std::string& failure) {
        try {
            const std::string text = kiv_test::text_bytes(150000, static_cast<std::uint32_t>(seed));
            {
                // Seed 1 gives level 1 and method 5, seed 2 gives level 2 and method 7, so the
                // threads run different methods and header levels at the same time.
                kiv::Writer writer(
                    [&](std::span<const unsigned char> b) { archive.append(b.begin(), b.end()); },
                    {seed % 3, seed % 2 == 0 ? 7 : 5, false});
                writer.add_directory("d", {0755, 0, 0, 1000000000});
                writer.add_file("d/t", bytes_of(text), {0644, 0, 0, 1000000000 + seed});
                writer.add_symlink("l", "d/t", {0777, 0, 0, 1000000000});
                writer.finish();
            }
            // The archive is read back once finish has completed it, and three entries must come
            // out: the directory, the file and the link.
            kiv::Reader own(bytes_of(archive));
            int entries = 0;
            while (own.next()) {
                ++entries;
                if (own.entry().kind == kiv::EntryKind::file && text_of(own.read()) != text)
                    failure = "data differ";
            }
            if (entries != 3) failure = "entries: " + std::to_string(entries);
            kiv::Reader fixture(kiv_test::fixture("archives/method07.lzh"));
            while (fixture.next()) fixture.read();
        } catch (const std::exception& e) {
            // An exception that leaves a thread's function ends the whole process, so it is turned
            // into a failure text here.
            failure = e.what();
        }
    };
    std::string archives[2], failures[2];
    // std::thread copies its arguments; std::ref is what makes the work function write to these
    // arrays.
    std::thread first(work, 1, std::ref(archives[0]), std::ref(failures[0]));
    std::thread second(work, 2, std::ref(archives[1]), std::ref(failures[1]));
    first.join();
    second.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    EXPECT_NE(archives[0], archives[1]);
}

} // namespace
