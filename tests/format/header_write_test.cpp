// The header writer: exact bytes at each level, lengths, the level-1 skip
// size and checksum, the level-2 CRC and length rule, and read-back through
// get_header.
#include "format/header_write.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/cleanup.h"
#include "common/crc.h"
#include "format/header.h"
#include "harness.h"
#include "run_to_end.h"

namespace {

using Bytes = std::string;

// The expected headers are put together with these local helpers, low byte first, so an error in
// the writer's own byte order cannot hide in them.
void le16(Bytes& b, std::uint32_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
}
void le32(Bytes& b, std::uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
// The header checksum: the sum of n bytes starting at `from`, modulo 256. Callers start at offset
// 2, since the size byte and the checksum itself are not covered.
unsigned char sum_of(const Bytes& b, std::size_t from, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; i++) s += static_cast<unsigned char>(b[from + i]);
    return static_cast<unsigned char>(s & 0xFF);
}

// 2000-01-02 03:04:06 UTC and its generic stamp.
constexpr std::time_t STAMP = 946782246;
// The year counts from 1980 and the seconds are halved, 3 for 6. STAMP has an even second so that
// nothing is lost in the conversion.
constexpr std::uint32_t GENERIC_STAMP =
    (20u << 25) | (1u << 21) | (2u << 16) | (3u << 11) | (4u << 5) | 3u;
constexpr std::uint16_t MODE = 0100644;
// The user and group numbers differ, so a writer or reader that swaps them fails. The order does
// change: level 0 stores uid first, extension 0x51 stores gid first.
constexpr std::uint16_t UID = 1000;
constexpr std::uint16_t GID = 100;

// Stands in for the result of stat, so most tests need no file on disk. Fields not set here are
// zero.
struct stat file_status(mode_t mode, off_t size) {
    struct stat status {};
    status.st_mode = mode;
    status.st_size = size;
    status.st_mtime = STAMP;
    status.st_uid = UID;
    status.st_gid = GID;
    return status;
}

// Tests go through three steps: make builds a header from a path and a status, write gives the
// bytes for it, and read_back reads them with get_header. make leaves the level and the generic
// form in `settings`, and write takes the generic form from there, so a header must be written
// before make is called for another form.
class HeaderWriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Generic stamps are made from local time, so a fixed zone is needed for the expected
        // bytes to hold on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
        kiv::reset_cleanup_registry();
        kiv::make_crctable();
    }

    // The settings that init_header and write_header take; make sets the
    // level and the generic form.
    kiv::Settings settings;

    kiv::EntryHeader make(const char* path, int level, int generic = 0, mode_t mode = MODE,
                          off_t size = 1234) {
        settings.header_level = level;
        settings.generic_format = generic;
        const struct stat status = file_status(mode, size);
        kiv::EntryHeader header{};
        kiv::init_header(path, &status, &header, settings);
        return header;
    }

    // The bytes write_header produces for `header` (which it changes).
    Bytes write(kiv::EntryHeader& header) const {
        std::FILE* stream = std::tmpfile();
        // At level 1 this call replaces packed_size by the skip size. A test that writes the same
        // header twice must set packed_size again in between.
        kiv::write_header(stream, &header, settings.generic_format);
        // The stream was empty, so the position after writing is the length of the header. It has
        // to be taken before the rewind.
        const long length = std::ftell(stream);
        Bytes bytes(static_cast<std::size_t>(length), '\0');
        std::rewind(stream);
        EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream), bytes.size());
        std::fclose(stream);
        return bytes;
    }

    // Reads `bytes` followed by `data_length` data bytes and the end mark
    // back with get_header (names keep their case with `noconvertcase`);
    // checks that exactly one entry is there.
    static kiv::EntryHeader read_back(const Bytes& bytes, std::size_t data_length = 0,
                                      bool noconvertcase = false) {
        std::FILE* stream = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
        const Bytes data(data_length, 'd');
        std::fwrite(data.data(), 1, data.size(), stream);
        // A zero byte where the next header would start ends the archive, so the second get_header
        // below must return 0.
        std::fputc(0, stream);
        std::rewind(stream);
        kiv::EntryHeader header{};
        EXPECT_EQ(kiv::get_header(stream, &header, noconvertcase), 1);
        // The header must end exactly where the written bytes end. If the sizes inside it
        // disagreed with its real length, the position would be off and the data would be misread.
        EXPECT_EQ(std::ftell(stream), static_cast<long>(bytes.size()));
        std::fseek(stream, static_cast<long>(data_length), SEEK_CUR);
        kiv::EntryHeader end{};
        EXPECT_EQ(kiv::get_header(stream, &end, noconvertcase), 0);
        std::fclose(stream);
        return header;
    }
};

TEST_F(HeaderWriteTest, InitHeaderOfRegularFile) {
    // Packed size and CRC start at 0 because they are not known before the data are packed; the
    // caller fills them in and writes the header again. The method is provisional in the same way:
    // setting 7 gives -qz1- at first.
    settings.compress_method = 7;
    const kiv::EntryHeader header = make("dir/file.txt", 1);
    EXPECT_EQ(std::string(header.method, 5), "-qz1-");
    EXPECT_EQ(header.packed_size, 0);
    EXPECT_EQ(header.original_size, 1234);
    EXPECT_EQ(header.stored_stamp, GENERIC_STAMP);
    EXPECT_EQ(header.attribute, 0x20);
    EXPECT_EQ(header.header_level, 1);
    EXPECT_STREQ(header.name, "dir/file.txt");
    EXPECT_EQ(header.crc, 0);
    EXPECT_EQ(header.os_id, 'U');
    EXPECT_EQ(header.unix_stamp, STAMP);
    EXPECT_EQ(header.unix_mode, MODE);
    EXPECT_EQ(header.unix_uid, UID);
    EXPECT_EQ(header.unix_gid, GID);
}

// Settings 0, 1 and 5 give the method of the same number, while 6 and 7 both start as -qz1-.
TEST_F(HeaderWriteTest, ProvisionalMethodFollowsCompressMethod) {
    const struct {
        int compress_method;
        const char* method;
    } cases[] = {{0, "-qz0-"}, {1, "-qz1-"}, {5, "-qz5-"}, {6, "-qz1-"}, {7, "-qz1-"}};
    for (const auto& c : cases) {
        settings.compress_method = c.compress_method;
        const kiv::EntryHeader header = make("f", 1);
        EXPECT_EQ(std::string(header.method, 5), c.method) << c.compress_method;
    }
}

// The closing slash is added only if it is missing, so both paths give the same name. The 4096
// bytes a file system reports for a directory are not taken as its size.
TEST_F(HeaderWriteTest, DirectoryGetsSlashAndNoData) {
    for (const char* path : {"docs", "docs/"}) {
        const kiv::EntryHeader header = make(path, 1, 0, S_IFDIR | 0755, 4096);
        EXPECT_STREQ(header.name, "docs/");
        EXPECT_EQ(std::string(header.method, 5), "-qzd-");
        EXPECT_EQ(header.original_size, 0);
        EXPECT_EQ(header.attribute, 0x10);
    }
}

TEST_F(HeaderWriteTest, SymbolicLinkNameCarriesTarget) {
    kiv_test::TempDir dir;
    const std::string link = dir / "sh";
    // A real link is needed because the target is not part of the status and has to be read from
    // the path. The target itself need not exist.
    ASSERT_EQ(symlink("busybox", link.c_str()), 0);
    struct stat status {};
    // lstat describes the link itself; stat would follow it to its target.
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    settings.header_level = 1;
    kiv::EntryHeader header{};
    kiv::init_header(link.c_str(), &status, &header, settings);
    EXPECT_EQ(std::string(header.name), link + "|busybox");
    // A link is stored with the same method and attribute as a directory and has no data: its
    // target travels in the name, after the '|'.
    EXPECT_EQ(std::string(header.method, 5), "-qzd-");
    EXPECT_EQ(header.original_size, 0);
    EXPECT_EQ(header.attribute, 0x10);
}

// The conversion is done by init_header, so header.name already has the stored form before
// anything is written. The slash added to a directory becomes a backslash too.
TEST_F(HeaderWriteTest, GenericNamesAreUpperCaseWithBackslashes) {
    EXPECT_STREQ(make("dir/sub/file.txt", 0, 1).name, "DIR\\SUB\\FILE.TXT");
    EXPECT_STREQ(make("docs", 0, 1, S_IFDIR | 0755).name, "DOCS\\");
}

TEST_F(HeaderWriteTest, GenericStamps) {
    // The round trip below relies on 7 bits for the year: 1970 gives -10, which is kept as 118.
    EXPECT_EQ(kiv::unix_to_generic_stamp(STAMP), GENERIC_STAMP);
    // 1970 is ten years before the generic epoch: the year field wraps.
    EXPECT_EQ(kiv::unix_to_generic_stamp(0),
              (static_cast<std::uint32_t>(-10) << 25) | (1u << 21) | (1u << 16));
}

// Level 1, 'dir/sub/file.txt': every byte.
TEST_F(HeaderWriteTest, Level1Bytes) {
    kiv::EntryHeader header = make("dir/sub/file.txt", 1);
    // Packed size and CRC are set by hand, as they would be once the data are packed.
    header.packed_size = 100;
    header.crc = 0xBEEF;
    const Bytes bytes = write(header);

    Bytes expected(2, '\0');
    expected += "-qz1-";
    le32(expected, 100 + 30); // skip size: extensions 5 + 7 + 11 + 7 and the data
    le32(expected, 1234);
    le32(expected, GENERIC_STAMP);
    expected += '\x20';
    expected += '\x01';
    expected += '\x08';
    expected += "file.txt";
    le16(expected, 0xBEEF);
    expected += 'U';
    // The first extension size belongs to the base header. Each size counts the type byte, the
    // data and the size word after them, so a 2-byte mode gives 1 + 2 + 2 = 5.
    le16(expected, 5);
    expected += '\x50';
    le16(expected, MODE);
    le16(expected, 7);
    expected += '\x51';
    le16(expected, GID);
    le16(expected, UID);
    le16(expected, 11);
    expected += '\x02';
    // Directory parts end in 0xFF instead of a slash, the last one included. The file part is in
    // the base header, so the directory is the only piece of the name here.
    expected += "dir\xFFsub\xFF";
    le16(expected, 7);
    expected += '\x54';
    le32(expected, static_cast<std::uint32_t>(STAMP));
    // A size of 0 ends the list of extensions.
    le16(expected, 0);
    // The size byte leaves out the first two bytes and the extensions: the base header has 35
    // bytes, so it holds 33.
    expected[0] = 33; // 25 + n
    // The checksum comes last because it covers everything in the base header from offset 2 on.
    expected[1] = static_cast<char>(sum_of(expected, 2, 33));

    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes.size(), 8u + 46 + 11);
    // 100 data bytes and 30 bytes of extensions: the header now holds the skip size, not the
    // packed size. The name is split for writing but is whole again afterwards.
    EXPECT_EQ(header.packed_size, 130);
    EXPECT_STREQ(header.name, "dir/sub/file.txt");

    const kiv::EntryHeader back = read_back(bytes, 100);
    EXPECT_STREQ(back.name, "dir/sub/file.txt");
    EXPECT_EQ(back.packed_size, 100);
    // The reader's header_size is 63 here, extensions included, and the reader has taken the 30
    // bytes off the skip size again.
    EXPECT_EQ(back.header_size + 2 + back.packed_size, static_cast<int>(bytes.size()) + 100);
    EXPECT_EQ(back.crc, 0xBEEF);
    EXPECT_EQ(back.unix_mode, MODE);
    EXPECT_EQ(back.unix_uid, UID);
    EXPECT_EQ(back.unix_gid, GID);
    EXPECT_EQ(back.unix_stamp, STAMP);
}

TEST_F(HeaderWriteTest, Level0Bytes) {
    kiv::EntryHeader header = make("dir/sub/file.txt", 0);
    header.packed_size = 7;
    const Bytes bytes = write(header);

    Bytes expected(2, '\0');
    expected += "-qz1-";
    le32(expected, 7);
    le32(expected, 1234);
    le32(expected, GENERIC_STAMP);
    expected += '\x20';
    expected += '\x00';
    expected += '\x08';
    expected += "file.txt";
    le16(expected, 0);
    // From here on come the 12 bytes of the Unix extension: identifier, minor version, time, mode,
    // uid and gid. They are the reason for n + 34 in the size byte; the generic form stops after
    // the CRC with n + 22.
    expected += 'U';
    expected += '\x00';
    le32(expected, static_cast<std::uint32_t>(STAMP));
    le16(expected, MODE);
    le16(expected, UID);
    le16(expected, GID);
    expected[0] = 42; // n + 34
    expected[1] = static_cast<char>(sum_of(expected, 2, 42));
    EXPECT_EQ(bytes, expected);

    const kiv::EntryHeader back = read_back(bytes, 7);
    EXPECT_STREQ(back.name, "file.txt"); // level 0 keeps no directory
    EXPECT_EQ(back.unix_mode, MODE);
    EXPECT_EQ(back.unix_uid, UID);
    EXPECT_EQ(back.unix_gid, GID);
}

TEST_F(HeaderWriteTest, Level2Bytes) {
    kiv::EntryHeader header = make("dir/sub/file.txt", 2);
    header.packed_size = 9;
    header.crc = 0x1234;
    const Bytes bytes = write(header);

    Bytes expected;
    // Level 2 starts with a 16-bit length of the whole header, these two bytes included, and has
    // no checksum byte.
    le16(expected, 65);
    expected += "-qz1-";
    le32(expected, 9);
    le32(expected, 1234);
    // The time is stored as Unix time, which is why no extension 0x54 follows as at level 1.
    le32(expected, static_cast<std::uint32_t>(STAMP));
    expected += '\x20';
    expected += '\x02';
    le16(expected, 0x1234);
    expected += 'U';
    le16(expected, 5);
    expected += '\x00';
    // The CRC covers the whole header with its own field at 0, so it can be computed only once all
    // other bytes are in place.
    le16(expected, 0); // header CRC, filled below
    le16(expected, 5);
    expected += '\x50';
    le16(expected, MODE);
    le16(expected, 7);
    expected += '\x51';
    le16(expected, GID);
    le16(expected, UID);
    le16(expected, 11);
    expected += '\x02';
    expected += "dir\xFFsub\xFF";
    le16(expected, 11);
    expected += '\x01';
    expected += "file.txt";
    le16(expected, 0);
    // The offsets 27 and 28 and the length 65 used below hold only for this exact layout, so the
    // test stops here if it differs: 26 + 5 + 5 + 7 + 11 + 11 = 65.
    ASSERT_EQ(expected.size(), 65u);
    const std::uint16_t header_crc =
        kiv::update_crc(0, reinterpret_cast<const unsigned char*>(expected.data()), 65);
    expected[27] = static_cast<char>(header_crc & 0xFF);
    expected[28] = static_cast<char>(header_crc >> 8);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(header.packed_size, 9); // only level 1 adds the extensions

    const kiv::EntryHeader back = read_back(bytes, 9);
    EXPECT_STREQ(back.name, "dir/sub/file.txt");
    EXPECT_EQ(back.packed_size, 9);
    EXPECT_EQ(back.header_size, 65);
    EXPECT_EQ(back.unix_stamp, STAMP);
}

// One path written in one form. read_name can differ from the path because level 0 and the generic
// forms store no directory, and a generic name is written in capitals and read back in small
// letters.
struct LengthCase {
    const char* path;
    int level;
    int generic;
    mode_t mode;
    std::size_t length;
    const char* read_name; // as get_header gives it back
};

// Lengths for n file-part bytes and d directory-part bytes: level 0 n + 36
// (generic n + 24), level 1 n + 46 (+ d + 3; generic n + 27), level 2
// n + 46 (+ d + 3; generic n + 34).
TEST_F(HeaderWriteTest, LengthsAtEveryLevel) {
    // The directory part counts with its separators: "a/b/" is d = 4, so it adds 4 + 3 = 7 bytes.
    // A directory entry is all directory part, "docs/" with n = 0 and d = 5, which gives 46 + 8.
    // At level 0 nothing of its name is left, so it reads back empty.
    const LengthCase cases[] = {
        {"file.txt", 0, 0, MODE, 44, "file.txt"},
        {"dir/file.txt", 0, 1, MODE, 32, "file.txt"},
        {"file.txt", 1, 0, MODE, 54, "file.txt"},
        {"a/b/file.txt", 1, 0, MODE, 54 + 7, "a/b/file.txt"},
        {"a/b/file.txt", 1, 1, MODE, 35, "file.txt"},
        {"file.txt", 2, 0, MODE, 54, "file.txt"},
        {"a/b/file.txt", 2, 0, MODE, 54 + 7, "a/b/file.txt"},
        {"a/b/file.txt", 2, 1, MODE, 42, "file.txt"},
        {"docs", 1, 0, S_IFDIR | 0755, 46 + 8, "docs/"},
        {"docs", 2, 0, S_IFDIR | 0755, 46 + 8, "docs/"},
        {"docs", 0, 0, S_IFDIR | 0755, 36, ""},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " level " + std::to_string(c.level) +
                     (c.generic ? " generic" : ""));
        kiv::EntryHeader header = make(c.path, c.level, c.generic, c.mode);
        const Bytes bytes = write(header);
        EXPECT_EQ(bytes.size(), c.length);
        EXPECT_STREQ(read_back(bytes).name, c.read_name);
    }
}

TEST_F(HeaderWriteTest, DirectoryAtLevel1) {
    kiv::EntryHeader header = make("docs", 1, 0, S_IFDIR | 0755);
    const Bytes bytes = write(header);
    // The whole name of a directory goes into extension 0x02, and the name length at offset 21 is
    // 0. The searched literal is split because "\x02d" would be read as one longer hexadecimal
    // escape.
    EXPECT_EQ(bytes[21], '\0'); // no file part in the base header
    EXPECT_NE(bytes.find(Bytes("\x02"
                               "docs\xFF",
                               6)),
              Bytes::npos);
    const kiv::EntryHeader back = read_back(bytes);
    EXPECT_STREQ(back.name, "docs/");
    EXPECT_EQ(std::string(back.method, 5), "-qzd-");
    EXPECT_EQ(back.original_size, 0);
}

TEST_F(HeaderWriteTest, SymbolicLinkSplitsInWholeName) {
    // The header is made as a regular file and then turned into a link by hand, so that
    // init_header has no link to read from the disk.
    kiv::EntryHeader header = make("bin/sh", 1, 0, S_IFREG | 0755);
    std::strcpy(header.name, "bin/sh|busybox");
    std::memcpy(header.method, "-qzd-", 5);
    header.unix_mode = S_IFLNK | 0777;
    const Bytes bytes = write(header);
    // The target stays with the file part: "sh|busybox" has 10 bytes, 0x0A, and only "bin/" moves
    // to the directory extension. Written and read back, the name is the same as before.
    EXPECT_EQ(bytes.substr(21, 11), Bytes("\x0Ash|busybox"));
    EXPECT_NE(bytes.find(Bytes("\x02"
                               "bin\xFF",
                               5)),
              Bytes::npos);
    EXPECT_STREQ(read_back(bytes).name, "bin/sh|busybox");
    EXPECT_STREQ(header.name, "bin/sh|busybox");
}

TEST_F(HeaderWriteTest, GenericLevel0StoresUpperCaseFilePartOnly) {
    kiv::EntryHeader header = make("dir/sub/file.txt", 0, 1);
    const Bytes bytes = write(header);
    // The name length at offset 21 counts the file part alone. The total of 32 is 22 bytes up to
    // the name, 8 name bytes and the CRC; no Unix extension follows.
    EXPECT_EQ(bytes.substr(21, 9), Bytes("\x08"
                                         "FILE.TXT"));
    EXPECT_EQ(bytes.size(), 8u + 24);
}

// Level 1 without directory: skip size = 19 + packed size; the checksum
// covers the S bytes from offset 2, the first extension size included; the
// second write (after the data) has the same length.
TEST_F(HeaderWriteTest, Level1SkipSizeChecksumAndRewrite) {
    kiv::EntryHeader header = make("file.txt", 1);
    const Bytes first = write(header);
    // Nothing is packed yet, so the skip size is just the extensions for mode, owner and time: 5 +
    // 7 + 7 = 19.
    EXPECT_EQ(header.packed_size, 19);
    // The first write left 19 in this field. Without setting it anew, the extensions would be
    // counted twice.
    header.packed_size = 500;
    header.crc = 0x5555;
    std::memcpy(header.method, "-qz7-", 5);
    const Bytes second = write(header);
    EXPECT_EQ(header.packed_size, 519);
    // With equal lengths the second header can be written over the first one without moving the
    // data behind it.
    EXPECT_EQ(first.size(), second.size());
    const unsigned char size = static_cast<unsigned char>(second[0]);
    EXPECT_EQ(size, 25 + 8);
    EXPECT_EQ(static_cast<unsigned char>(second[1]), sum_of(second, 2, size));
    // The byte at S + 1 (the first extension size's high byte) is covered.
    Bytes changed = second;
    // The base header fills offsets 0 to size + 1, here 0 to 34, so this is the last byte the
    // checksum has to include.
    changed[size + 1] = 1;
    EXPECT_NE(sum_of(changed, 2, size), static_cast<unsigned char>(second[1]));
}

// A level-2 header whose length is a multiple of 256 would start with a
// byte 0 and read as the end of the archive: each such name still reads
// back as one entry.
TEST_F(HeaderWriteTest, Level2NeverStartsWithZero) {
    // By the length rules each of these headers would have 256 bytes: 210 + 46, 207 + 46 + 3 and
    // 222 + 34. The writer makes them one byte longer, and 257 is stored as 0x01 0x01, so the
    // first byte is not zero.
    const struct {
        std::string path;
        int generic;
    } cases[] = {
        {std::string(210, 'f'), 0},                               // no directory part
        {std::string(100, 'd') + "/" + std::string(106, 'f'), 0}, // n + d = 207
        {std::string(222, 'F'), 1},                               // generic
    };
    for (const auto& c : cases) {
        kiv::EntryHeader header = make(c.path.c_str(), 2, c.generic);
        header.packed_size = 3;
        const Bytes bytes = write(header);
        EXPECT_EQ(bytes.size(), 257u) << c.path;
        EXPECT_NE(bytes[0], '\0');
        // The case is kept because the generic name is all capitals and would otherwise come back
        // in small letters.
        const kiv::EntryHeader back = read_back(bytes, 3, true);
        EXPECT_EQ(std::string(back.name), c.path);
        EXPECT_EQ(back.packed_size, 3);
        // The header CRC still covers the whole header with its field 0.
        Bytes zeroed = bytes;
        // The field is cleared before the CRC is computed again, as it was 0 when the writer
        // computed it. The range of 257 bytes takes in the extra byte.
        zeroed[27] = zeroed[28] = '\0';
        const std::uint16_t header_crc =
            kiv::update_crc(0, reinterpret_cast<const unsigned char*>(zeroed.data()), 257);
        EXPECT_EQ(static_cast<unsigned char>(bytes[27]), header_crc & 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(bytes[28]), header_crc >> 8);
    }
}

// At levels 0 and 1 the one-byte size field sets the limit: 221 + 34, 233 + 22 and 230 + 25 each
// give 255. Level 2 has a 16-bit length, so there the 255 bytes of the name record are the limit.
TEST_F(HeaderWriteTest, LongestNamesFitTheirLevel) {
    const struct {
        int level;
        int generic;
        std::size_t longest; // file part
    } cases[] = {{0, 0, 221}, {0, 1, 233}, {1, 0, 230}, {1, 1, 230}, {2, 0, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string fits(c.longest, 'x');
        kiv::EntryHeader header = make(fits.c_str(), c.level, c.generic);
        EXPECT_TRUE(kiv::header_name_fits(header.name, c.level, c.generic != 0));
        const Bytes bytes = write(header);
        EXPECT_EQ(std::string(read_back(bytes, 0, true).name),
                  c.generic ? std::string(c.longest, 'X') : fits);
        // Level 2 is left out because a name of 256 bytes is already refused by init_header and
        // never reaches header_name_fits.
        if (c.longest < 255) {
            const std::string too_long(c.longest + 1, 'x');
            kiv::EntryHeader long_header = make(too_long.c_str(), c.level, c.generic);
            EXPECT_FALSE(kiv::header_name_fits(long_header.name, c.level, c.generic != 0));
        }
    }
}

// A file part too long for the one-byte size field is refused, never
// written as a broken header.
TEST_F(HeaderWriteTest, NameTooLongForLevelIsFatal) {
    // 222 + 34 = 256 does not fit in one byte. The name record does hold 222 bytes, so make
    // accepts the path and the refusal has to come from write_header.
    const std::string name(222, 'x');
    kiv::EntryHeader header = make(name.c_str(), 0);
    std::FILE* stream = std::tmpfile();
    EXPECT_EXIT(
        kiv_test::exit_as_kiv([&] { kiv::write_header(stream, &header, settings.generic_format); }),
        ::testing::ExitedWithCode(1), "File name too long");
    EXPECT_EQ(std::ftell(stream), 0);
    std::fclose(stream);
}

TEST_F(HeaderWriteTest, PathTooLongForRecordIsFatal) {
    // One byte more than the name record holds, so init_header refuses it before any header is
    // written.
    const std::string path(256, 'x');
    const struct stat status = file_status(MODE, 1);
    kiv::EntryHeader header{};
    EXPECT_EXIT(
        kiv_test::exit_as_kiv([&] { kiv::init_header(path.c_str(), &status, &header, settings); }),
        ::testing::ExitedWithCode(1), "File name too long");
    // The path alone would fit in 255 bytes, but the slash added to a directory makes it 256.
    const std::string directory(255, 'd');
    const struct stat directory_status = file_status(S_IFDIR | 0755, 0);
    EXPECT_EXIT(kiv_test::exit_as_kiv([&] {
                    kiv::init_header(directory.c_str(), &directory_status, &header, settings);
                }),
                ::testing::ExitedWithCode(1), "File name too long");
}

// Headers written and read back on two threads at once come out exactly as
// on one thread alone: the writer and the reader keep no buffer or cursor
// beyond the header in hand.
TEST(HeaderThreads, WritingAndReadingShareNothing) {
    // The cases mix all three levels, both forms and names of different lengths, so a buffer or
    // cursor shared between threads would show up as foreign bytes or a wrong length.
    struct Case {
        const char* name;
        int level;
        bool generic;
    };
    const Case cases[] = {{"docs/readme.txt", 0, false}, {"A/B/NOTES.TXT", 0, true},
                          {"src/main.c", 1, false},      {"SRC/MAIN.C", 1, true},
                          {"deep/er/path/f", 2, false},  {"x", 2, true}};
    // The header bytes of every case and the name read back from them, all
    // cases `rounds` times over.
    const auto run = [&](int rounds) {
        std::vector<std::string> results;
        for (int round = 0; round < rounds; ++round)
            for (const Case& c : cases) {
                // The header is filled in directly, without init_header and settings. Header and
                // stream are new for each case, so the two threads have no object of the test in
                // common while they write and read.
                kiv::EntryHeader header{};
                std::memcpy(header.method, "-qz5-", 5);
                header.header_level = static_cast<std::uint8_t>(c.level);
                header.original_size = 77;
                header.attribute = 0x20;
                header.os_id = 'U';
                header.unix_mode = 0100644;
                header.unix_stamp = 1000000000;
                std::strcpy(header.name, c.name);
                std::FILE* stream = std::tmpfile();
                kiv::write_header(stream, &header, c.generic);
                // The end mark is written before the length is taken, so it is also part of the
                // bytes that are compared.
                std::fputc(0, stream);
                const long length = std::ftell(stream);
                std::rewind(stream);
                std::string bytes(static_cast<std::size_t>(length), '\0');
                EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream), bytes.size());
                std::rewind(stream);
                kiv::EntryHeader back{};
                EXPECT_EQ(kiv::get_header(stream, &back, false), 1);
                std::fclose(stream);
                // The bytes and the name are joined in one text, so a single comparison covers
                // both the writer and the reader.
                results.push_back(bytes + "|" + back.name);
            }
        return results;
    };
    // The reference is made before the threads start, while nothing else is running.
    const std::vector<std::string> alone = run(1);
    std::vector<std::string> first;
    std::vector<std::string> second;
    // Each thread fills its own vector, and these are read only after both joins.
    std::thread a([&] { first = run(200); });
    std::thread b([&] { second = run(200); });
    a.join();
    b.join();
    ASSERT_EQ(first.size(), alone.size() * 200);
    ASSERT_EQ(second.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        // One round gives 6 results in the order of the cases, so result i belongs to case i % 6:
        // result 1199, the last one, is compared with case 5.
        EXPECT_EQ(first[i], alone[i % alone.size()]) << i;
        EXPECT_EQ(second[i], alone[i % alone.size()]) << i;
    }
}

} // namespace
