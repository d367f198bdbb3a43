// kiv::Reader over every fixture archive, checked against the manifest:
// names, kinds, methods, sizes, times, modes, owners, links, offsets, the
// data and their CRC; damaged headers and data as exceptions and values,
// with nothing written on the standard streams.
#include <kiv/kiv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../commands/extract_archive_builder.h"
#include "harness.h"
#include "json.h"

namespace {

using kiv_test::Json;

// Ids in manifest order. Each becomes both the parameter and the name of a parameterized test, so
// it must be unique and hold only characters gtest accepts in a test name.
std::vector<std::string> archive_ids() {
    std::vector<std::string> ids;
    for (const Json& archive : kiv_test::manifest()["archives"].array)
        ids.push_back(archive["id"].as_string());
    return ids;
}

// The reference points into the manifest's own array and holds only as long as the manifest does.
// An id that is not there throws, so a misspelt one fails its test instead of comparing against an
// empty record.
const Json& archive_of(const std::string& id) {
    for (const Json& archive : kiv_test::manifest()["archives"].array)
        if (archive["id"].as_string() == id) return archive;
    throw std::runtime_error("no archive " + id);
}

std::string text_of(const std::vector<unsigned char>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A word other than these three gives `unknown`, which expect_entry then demands of the reader as
// it would any other kind.
kiv::EntryKind kind_named(const std::string& kind) {
    if (kind == "file") return kiv::EntryKind::file;
    if (kind == "dir") return kiv::EntryKind::directory;
    if (kind == "symlink") return kiv::EntryKind::symlink;
    return kiv::EntryKind::unknown;
}

// The manifest's fatal message without kiv's "Kiv: Fatal error: ".
std::string fatal_text(const Json& archive) {
    const std::string message = archive["error"]["message"].as_string();
    const std::string prefix = "Kiv: Fatal error: ";
    // rfind with position 0 can match only at the very start, so "Kiv: Fatal error: X" gives "X"
    // and a message without the prefix comes back whole.
    return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

// Checks one header against its manifest record. These are EXPECTs, so one wrong field does not
// hide the others, and the trace adds the stored name to each failure. Names are kept in hex
// because JSON text cannot carry arbitrary bytes.
void expect_entry(const kiv::Entry& got, const Json& want) {
    const std::string stored = kiv_test::from_hex(want["name_hex"].as_string());
    SCOPED_TRACE(stored);
    const kiv::EntryKind kind = kind_named(want["kind"].as_string());
    EXPECT_EQ(got.kind, kind);
    // A link's path and target are compared separately with the manifest's two link fields, while
    // an entry of another kind must report an empty target.
    if (kind == kiv::EntryKind::symlink) {
        EXPECT_EQ(got.name, kiv_test::from_hex(want["link_path_hex"].as_string()));
        EXPECT_EQ(got.link_target, kiv_test::from_hex(want["link_target_hex"].as_string()));
    } else {
        EXPECT_EQ(got.name, stored);
        EXPECT_EQ(got.link_target, "");
    }
    EXPECT_EQ(got.is_directory(), kind == kiv::EntryKind::directory);
    EXPECT_EQ(got.method, want["method"].as_string());
    // An unknown method has the number -1, yet the identifier compared above must still be the one
    // the header holds.
    EXPECT_EQ(got.method_number,
              want["unknown_method"].as_bool() ? -1 : want["method_number"].as_int());
    EXPECT_EQ(got.header_level, want["header_level"].as_int());
    EXPECT_EQ(got.size, static_cast<std::uint64_t>(want["original_size"].as_int()));
    EXPECT_EQ(got.packed_size, static_cast<std::uint64_t>(want["packed_size"].as_int()));
    EXPECT_EQ(got.crc, want["crc"].as_int());
    EXPECT_EQ(got.crc_present, want["crc_present"].as_bool());
    EXPECT_EQ(got.time, want["unix_stamp"].as_int());
    EXPECT_EQ(got.mode, want["mode"].as_int());
    EXPECT_EQ(got.uid, want["uid"].as_int());
    EXPECT_EQ(got.gid, want["gid"].as_int());
    EXPECT_EQ(got.os_id, want["os_id"].as_int());
    EXPECT_EQ(got.attribute, want["attribute"].as_int());
    EXPECT_EQ(got.offset, static_cast<std::uint64_t>(want["offset"].as_int()));
}

// Reads every entry of `reader` and checks it and its data against
// `archive`; returns the entries whose header checksum was wrong.
int check_walk(kiv::Reader& reader, const Json& archive) {
    const std::vector<Json>& entries = archive["entries"].array;
    int bad_checksums = 0;
    std::size_t index = 0;
    // A lambda returning void, because ASSERT_LT leaves its function with a plain `return`, which
    // check_walk with its int result cannot do. A failed ASSERT ends only the walk, and the checks
    // of `index` after it still run.
    const auto walk = [&] {
        while (reader.next()) {
            // Stops a reader that yields more entries than the manifest lists before the next line
            // indexes past the end of the vector.
            ASSERT_LT(index, entries.size());
            // `index` moves on before any check, so the `continue`s below cannot leave it behind
            // the reader.
            const Json& want = entries[index++];
            const kiv::Entry& entry = reader.entry();
            expect_entry(entry, want);
            // A wrong header checksum is no exception: the entry is delivered and checked like the
            // rest, and only counted for the caller.
            if (!entry.header_checksum_ok) ++bad_checksums;
            if (entry.kind != kiv::EntryKind::file) {
                EXPECT_EQ(reader.read_to({}).size, 0u);
                continue;
            }
            // A DataError concerns this entry alone. The loop goes on to next(), which must still
            // find the entry after it, unlike after a FormatError.
            if (want["unknown_method"].as_bool()) {
                EXPECT_THROW(reader.read_to({}), kiv::DataError);
                continue;
            }
            // read() throws on a wrong CRC, where read_to() reports it in its DataCheck. The exact
            // message is checked, so the entry's name is part of what callers see.
            if (!want["crc_ok"].as_bool()) {
                try {
                    reader.read();
                    ADD_FAILURE() << "no CRC error for " << entry.name;
                } catch (const kiv::DataError& e) {
                    EXPECT_EQ(std::string(e.what()), "CRC error " + entry.name);
                }
                continue;
            }
            const std::vector<unsigned char> data = reader.read();
            if (want["expected"].is_null()) continue; // an entry kiv refuses to extract
            // Compared inside EXPECT_TRUE, so a mismatch prints the entry's name and not the whole
            // contents of both files.
            EXPECT_TRUE(text_of(data) ==
                        kiv_test::read_file(kiv_test::fixture(want["expected"].as_string())))
                << entry.name;
        }
    };
    if (archive["error"].is_null()) {
        walk();
        EXPECT_EQ(index, entries.size());
    } else {
        // The manifest says this archive breaks off with a fatal error. Here it must arrive as a
        // FormatError out of next(), and a walk that ends quietly is a failure too.
        try {
            walk();
            ADD_FAILURE() << "no FormatError";
        } catch (const kiv::FormatError& e) {
            EXPECT_EQ(std::string(e.what()), fatal_text(archive));
            // Zero means no system call failed. Errors from the system carry an errno value
            // instead, such as ENOENT for a missing archive.
            EXPECT_EQ(e.system_error(), 0);
            // A std::runtime_error, as every error of the library is.
            const std::runtime_error& plain = e;
            EXPECT_STREQ(plain.what(), e.what());
        }
        // Entries ahead of the broken header must all have been delivered: with three listed, the
        // fourth next() throws and `index` is 3.
        EXPECT_EQ(index, entries.size());
    }
    return bad_checksums;
}

class ReaderFixture : public testing::TestWithParam<std::string> {};

TEST_P(ReaderFixture, OverAPathEntriesAndDataAreTheManifests) {
    const Json& archive = archive_of(GetParam());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int bad_checksums = 0;
    {
        // The reader gets no options here, even for an archive the manifest marks as sfx. It lives
        // in its own block so that anything its destructor printed would be captured as well.
        kiv::Reader reader(kiv_test::fixture(archive["file"].as_string()));
        bad_checksums = check_walk(reader, archive);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // The library prints no warnings, so each one the manifest lists must show up as an entry
    // whose header_checksum_ok is false.
    EXPECT_EQ(static_cast<std::size_t>(bad_checksums), archive["warnings"].array.size());
}

TEST_P(ReaderFixture, OverBytesAndOverADescriptorTheSame) {
    const Json& archive = archive_of(GetParam());
    const std::string path = kiv_test::fixture(archive["file"].as_string());
    const std::string bytes = kiv_test::read_file(path);
    kiv::ReaderOptions options;
    // Input from memory or from a descriptor is told whether the archive is self-extracting, which
    // the test over a path leaves at the default.
    options.self_extracting = archive["sfx"].as_bool();
    {
        kiv::Reader reader(
            std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), options);
        check_walk(reader, archive);
    }
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        // The block ends the reader before the close below. Had its destructor closed `fd`, that
        // close would fail and return -1.
        kiv::Reader reader(fd, options);
        check_walk(reader, archive);
    }
    // The descriptor stays the caller's.
    EXPECT_EQ(close(fd), 0);
}

// Runs both tests above once per archive, with the id as the last part of the name, as in
// Fixtures/ReaderFixture.OverBytesAndOverADescriptorTheSame/unix.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderFixture, testing::ValuesIn(archive_ids()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

TEST(Reader, FromAPipeReadsForward) {
    const Json& archive = archive_of("unix");
    const std::string bytes = kiv_test::read_file(kiv_test::fixture(archive["file"].as_string()));
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // The archive from a child through a pipe, which never seeks.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child keeps only the writing end. With a reading end of its own still open, it would
        // block on a full pipe instead of failing if the parent stopped reading.
        close(pipe_ends[0]);
        std::size_t done = 0;
        while (done < bytes.size()) {
            // write may take only a part of what it is offered, so the loop goes on from `done`
            // until all bytes are sent.
            const ssize_t n = write(pipe_ends[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) _exit(1);
            done += static_cast<std::size_t>(n);
        }
        // _exit and not exit or return: the child must neither run the remaining tests nor flush
        // output buffers copied from the parent.
        _exit(0);
    }
    // A pipe reports its end only when no writing end is open. If the parent kept this one, a
    // reader waiting for the end of the archive would wait forever.
    close(pipe_ends[1]);
    {
        kiv::Reader reader(pipe_ends[0]);
        check_walk(reader, archive);
    }
    // Closed before waitpid, so a child still writing is stopped by the broken pipe and the wait
    // cannot hang.
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
}

TEST(Reader, DataCheckGivesTheCrcOfADamagedEntry) {
    kiv::Reader reader(kiv_test::fixture("archives/damaged.lzh"));
    int seen = 0;
    while (reader.next()) {
        std::string data;
        const kiv::DataCheck check = reader.read_to(
            [&](std::span<const unsigned char> block) { data.append(block.begin(), block.end()); });
        // In this fixture the intact entries are those whose names begin with "fine". The others
        // must give crc_ok false from read_to(), without an exception.
        const bool fine = reader.entry().name.rfind("fine", 0) == 0;
        EXPECT_EQ(check.crc_ok, fine) << reader.entry().name;
        EXPECT_EQ(check.size, data.size());
        ++seen;
    }
    // All four entries are reached, so damaged data do not keep next() from finding the following
    // header.
    EXPECT_EQ(seen, 4);
}

TEST(Reader, EntriesPassedOverWithoutReadingTheirData) {
    // next() passes over data not read, also after a part of them was read.
    kiv::Reader reader(kiv_test::fixture("archives/method07.lzh"));
    // Nothing is read between the calls, so next() itself has to get past each entry's packed data
    // to the following header. The count shows that none was missed.
    std::vector<std::string> names;
    while (reader.next()) names.push_back(reader.entry().name);
    const Json& archive = archive_of("method07");
    ASSERT_EQ(names.size(), archive["entries"].array.size());
}

TEST(Reader, MisuseIsALogicError) {
    kiv::Reader reader(kiv_test::fixture("archives/method05.lzh"));
    // Before the first next() there is no current entry to describe.
    EXPECT_THROW(reader.entry(), std::logic_error);
    ASSERT_TRUE(reader.next());
    // The first read() uses up the entry's data. A second one is reported as misuse, not answered
    // with an empty vector.
    reader.read();
    EXPECT_THROW(reader.read(), std::logic_error);
}

TEST(Reader, AMissingArchiveIsAnErrorWithTheSystemsReason) {
    kiv_test::TempDir dir;
    testing::internal::CaptureStderr();
    try {
        kiv::Reader reader(dir / "none.lzh");
        ADD_FAILURE() << "opened";
    } catch (const kiv::Error& e) {
        EXPECT_EQ(e.system_error(), ENOENT);
        // The message is the path, a colon and the system's text. `/` binds tighter than `+`, so
        // the path is complete before the rest is appended.
        EXPECT_EQ(std::string(e.what()), dir / "none.lzh" + ": " + std::strerror(ENOENT));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Reader, ADirectoryIsNoArchive) {
    kiv_test::TempDir dir;
    // Opening a directory read-only succeeds on POSIX systems, so a successful open proves
    // nothing. The constructor has to report EISDIR itself, before any next().
    try {
        kiv::Reader reader(dir.path());
        ADD_FAILURE() << "a directory was opened";
    } catch (const kiv::Error& e) {
        EXPECT_EQ(e.system_error(), EISDIR);
    }
}

TEST(Reader, ACutArchiveEndsWhereItIsCut) {
    // The first entry's data reach past the end of the bytes: in memory as
    // in a file, the walk ends there without an error.
    const std::string whole = kiv_test::read_file(kiv_test::fixture("archives/method05.lzh"));
    kiv::Reader full(kiv_test::fixture("archives/method05.lzh"));
    ASSERT_TRUE(full.next());
    // Taken before the second next(), after which entry() describes the second entry.
    const std::uint64_t packed = full.entry().packed_size;
    ASSERT_TRUE(full.next());
    // The first entry's data end where the second entry begins: with 100 packed bytes and the
    // second entry at offset 140, they start at 40.
    const std::size_t data_start = full.entry().offset - packed;
    kiv_test::TempDir dir;
    // Cuts with none, one byte and half of the data left. The first header is whole in each, so
    // exactly one entry is found before the walk ends.
    for (const std::size_t cut : {data_start, data_start + 1, data_start + packed / 2}) {
        const std::string part = whole.substr(0, cut);
        kiv_test::write_file(dir / "cut.lzh", part);
        for (int from_file = 0; from_file < 2; ++from_file) {
            // An optional, so that one variable can hold a reader built over the file or over the
            // bytes, and the same loop serves both.
            std::optional<kiv::Reader> reader;
            if (from_file != 0)
                reader.emplace(dir / "cut.lzh");
            else
                reader.emplace(
                    std::span(reinterpret_cast<const unsigned char*>(part.data()), part.size()));
            int entries = 0;
            while (reader->next()) ++entries;
            EXPECT_EQ(entries, 1) << cut;
        }
    }
}

TEST(Reader, EmptyInputHasNoEntries) {
    kiv::Reader reader(std::span<const unsigned char>{});
    EXPECT_FALSE(reader.next());
    // Asking again after the end is allowed and gives false once more, unlike after a FormatError.
    EXPECT_FALSE(reader.next());
}

TEST(Reader, AfterAFormatErrorTheReaderGoesNoFurther) {
    kiv::Reader reader(kiv_test::fixture("archives/bad_level3.lzh"));
    EXPECT_THROW(
        {
            while (reader.next()) {
            }
        },
        kiv::FormatError);
    // With a broken header there is no known place to go on from, so a further next() counts as
    // misuse and not as the end of the archive.
    EXPECT_THROW(reader.next(), std::logic_error);
}

TEST(Reader, KeepCaseKeepsTheNamesOfOtherSystems) {
    kiv::ReaderOptions keep;
    keep.keep_case = true;
    std::vector<std::string> folded, kept;
    // walk_headers is given no options, so these are the names in their default form. Returning
    // true keeps the walk going to the last entry.
    kiv::walk_headers(kiv_test::fixture("archives/os_ids.lzh"), [&](const kiv::Entry& e) {
        folded.push_back(e.name);
        return true;
    });
    kiv::Reader reader(kiv_test::fixture("archives/os_ids.lzh"), keep);
    while (reader.next()) kept.push_back(reader.entry().name);
    ASSERT_EQ(folded.size(), kept.size());
    // One name that differs is enough. The equal sizes checked before rule out a difference that
    // is only a missing entry.
    EXPECT_NE(folded, kept);
}

// A stored entry whose data end before its size, or whose size ends before
// its data: the reader hands over what there is up to the size, the CRC
// tells, and the entry after it is read as usual.
TEST(Reader, StoredDataShortOfTheirSizeGiveWhatThereIs) {
    const std::string data(5000, 'd');
    const std::string after = "after\n";
    const std::string whole = kiv_test::build_archive(
        {kiv_test::file_entry("stored", data), kiv_test::file_entry("next", after)});
    // An entry with the same name and no data is nothing but its header, so its size is also where
    // the data of "stored" begin.
    const std::size_t header = kiv_test::level2_entry(kiv_test::file_entry("stored", "")).size();
    // The original size is the 4 bytes at 11 of a level-2 header.
    const auto with_size = [&](std::uint32_t size) {
        std::string archive = whole;
        // Lowest byte first: 1000 is 0x3E8 and is stored as E8 03 00 00. "stored" is the first
        // entry, so offsets in its header are offsets in the archive.
        for (int i = 0; i < 4; ++i) archive[11 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        return archive;
    };
    struct Case {
        const char* what;
        std::string archive;
        std::size_t delivered;
        bool crc_ok;
        bool next_found;
    };
    // `delivered` is the smaller of the header's size and the bytes present: 1000 of 5000, or 5000
    // when the header claims 9000. The next entry is lost only where the archive is cut, because
    // changing the original size leaves the packed size, which leads to it, alone.
    const std::vector<Case> cases = {
        {"whole", whole, 5000, true, true},
        {"cut in the data", whole.substr(0, header + 3000), 3000, false, false},
        {"cut at the data", whole.substr(0, header), 0, false, false},
        {"size below the data", with_size(1000), 1000, false, true},
        // The data's CRC is the header's: only the size differs.
        {"size above the data", with_size(9000), 5000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        {
            kiv::Reader reader(std::span(reinterpret_cast<const unsigned char*>(c.archive.data()),
                                         c.archive.size()));
            ASSERT_TRUE(reader.next());
            std::string got;
            const kiv::DataCheck check = reader.read_to([&](std::span<const unsigned char> block) {
                got.append(block.begin(), block.end());
            });
            EXPECT_EQ(got, data.substr(0, c.delivered));
            EXPECT_EQ(check.size, c.delivered);
            // The CRC is that of the bytes handed over, also when it differs from the header's.
            // For the case cut at the data it is the CRC of nothing.
            EXPECT_EQ(check.crc, kiv_test::crc16_arc(got));
            EXPECT_EQ(check.crc_ok, c.crc_ok);
            EXPECT_EQ(check.bad_tables, 0);
            ASSERT_EQ(reader.next(), c.next_found);
            if (c.next_found) {
                EXPECT_EQ(reader.entry().name, "next");
                const std::vector<unsigned char> next = reader.read();
                EXPECT_EQ(text_of(next), after);
            }
        }
        {
            // A second reader over the same bytes, because an entry's data can be read only once.
            // It checks that read() throws exactly where read_to() gave crc_ok false.
            kiv::Reader reader(std::span(reinterpret_cast<const unsigned char*>(c.archive.data()),
                                         c.archive.size()));
            ASSERT_TRUE(reader.next());
            if (c.crc_ok) {
                // With the size raised to 9000, read() still returns the 5000 bytes without an
                // exception: a matching CRC is enough, and the shorter length is not an error.
                EXPECT_EQ(text_of(reader.read()), data.substr(0, c.delivered));
            } else {
                try {
                    reader.read();
                    ADD_FAILURE() << "read";
                } catch (const kiv::DataError& e) {
                    EXPECT_EQ(std::string(e.what()), "CRC error stored");
                }
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(Reader, StoredDataFromAFileAsFromBytes) {
    kiv_test::TempDir dir;
    const std::string archive =
        kiv_test::build_archive({kiv_test::file_entry("stored", std::string(70000, 's'))});
    // The cut falls inside the data, so the file holds the whole header and 40000 minus its length
    // of the 70000 bytes.
    kiv_test::write_file(dir / "cut.lzh", archive.substr(0, 40000));
    kiv::Reader reader(dir / "cut.lzh");
    ASSERT_TRUE(reader.next());
    // Only the lengths of the blocks are added up, so the total holds however the reader divides
    // the data.
    std::size_t got = 0;
    const kiv::DataCheck check =
        reader.read_to([&](std::span<const unsigned char> block) { got += block.size(); });
    const std::size_t header = kiv_test::level2_entry(kiv_test::file_entry("stored", "")).size();
    EXPECT_EQ(got, 40000 - header);
    EXPECT_EQ(check.size, got);
    EXPECT_FALSE(check.crc_ok);
    // The data ran out with the file, so the walk ends here without an error, as it does for a cut
    // archive in memory.
    EXPECT_FALSE(reader.next());
}

} // namespace
