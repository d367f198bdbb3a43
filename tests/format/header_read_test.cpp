/*
 * Checks how kiv::get_header turns the raw bytes of level 0, 1 and 2 headers into an EntryHeader,
 * and which malformed bytes it refuses. The builders in header_bytes.h make the input, so the
 * reader is tested apart from the program's own writer, and MemoryArchive puts the bytes behind a
 * C stream. Accepted headers mostly go through HeaderRead::read_one, which also checks where the
 * stream is left; refused ones go through expect_fatal, which runs the reader in a child process
 * because it expects an exit. The last tests call the helpers for names, stamps, methods and sums
 * directly. The time zone is state of the whole process, so tests whose numbers depend on it set
 * it first.
 */
#include "format/header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "header_bytes.h"
#include "run_to_end.h"

namespace {

using kiv::EntryHeader;
using kiv_test::Bytes;
using kiv_test::Extension;
using kiv_test::HeaderFields;
using kiv_test::longword;
using kiv_test::word;

// An archive in memory, read through a C stream as the commands read files.
struct MemoryArchive {
    // `data` is declared before `stream`, so the copy exists when the stream is opened on its
    // buffer. The stream reads that buffer in place, so `data` must not be resized or replaced
    // while the stream is open.
    explicit MemoryArchive(const Bytes& bytes) : data(bytes) {
        stream = fmemopen(data.empty() ? nullptr : data.data(), data.size(), "r");
        // Some C libraries refuse a memory stream of length 0. /dev/null then gives the same
        // immediate end of file, so an empty archive can be tested as well.
        if (stream == nullptr && data.empty()) stream = std::fopen("/dev/null", "r");
    }
    // The destructor body runs before the members are destroyed, so the stream is closed while its
    // buffer still exists.
    ~MemoryArchive() { std::fclose(stream); }
    Bytes data;
    std::FILE* stream;
};

class HeaderRead : public ::testing::Test {
  protected:
    void SetUp() override {
        // Generic stamps hold local time, so the Unix time made from them depends on the zone.
        // With UTC the expected numbers are the same on every machine; tzset makes the C library
        // take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Whether read_one keeps the case of names written by other systems.
    bool noconvertcase = false;

    // Reads one header from `bytes` followed by the byte 'D' standing for the
    // entry data; checks that the stream is left at the data.
    EntryHeader read_one(const Bytes& bytes) {
        // The added byte shows a reader that goes too far: one byte too many gives a position of
        // bytes.size() + 1 instead of running into the end of the file.
        MemoryArchive archive(bytes + "D");
        EntryHeader h;
        EXPECT_EQ(kiv::get_header(archive.stream, &h, noconvertcase), 1);
        // The data start after the extensions. This matters most at level 1, where the size byte
        // in the header counts the base header alone.
        EXPECT_EQ(std::ftell(archive.stream), static_cast<long>(bytes.size()));
        return h;
    }
};

// Escapes a literal message for the death-test regular expression.
std::string literal(const std::string& text) {
    // A backslash goes before each character that has a meaning in a regular expression, so
    // "(Bovet file ?)" becomes "\(Bovet file \?\)". Unescaped, the parentheses would form a group
    // and the message would not match.
    std::string out;
    for (char c : text) {
        if (std::strchr("()?.[]*+^$|\\{}", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

// Passes when the child process ends with code 1 and the message appears in its error output. The
// match is a search, not a comparison of the whole output, so a warning printed earlier does no
// harm. The second get_header reads on from where the first one stopped; if both return, the child
// exits with 0 and the test fails.
void expect_fatal(const Bytes& bytes, const std::string& message) {
    EXPECT_EXIT(kiv_test::exit_as_kiv([&] {
                    MemoryArchive archive(bytes);
                    EntryHeader h;
                    kiv::get_header(archive.stream, &h, false);
                    kiv::get_header(archive.stream, &h, false);
                    std::exit(0);
                }),
                ::testing::ExitedWithCode(1), "Kiv: Fatal error: " + literal(message) + "\n");
}

// These texts are matched character by character, spelling and spaces included, so a change to a
// message in the reader has to be made here too.
constexpr const char* bovet = "Invalid header (Bovet file ?)";
constexpr const char* kiv_invalid = "Invalid header (Kiv file ?)";
constexpr const char* level0_size = "Unkonwn header (kiv file?)";

// 2001-02-03 04:05:06 as a generic stamp, and its Unix time in UTC.
constexpr std::uint32_t dos_stamp =
    (21u << 25) | (2u << 21) | (3u << 16) | (4u << 11) | (5u << 5) | 3u;
// In the stamp above, the year counts from 1980 (21 for 2001) and the seconds are stored halved (3
// for 6), so only even seconds can be represented.
constexpr std::time_t dos_stamp_unix = 981173106;

TEST_F(HeaderRead, EndOfArchive) {
    // The three ways an archive can end: no bytes at all, a lone zero byte, and a zero byte with
    // other bytes after it, which must not be looked at. The length 5 is given because a string
    // made from the bare literal would stop at its leading zero.
    for (const Bytes& bytes : {Bytes(), Bytes(1, '\0'), Bytes("\0junk", 5)}) {
        MemoryArchive archive(bytes);
        EntryHeader h;
        EXPECT_EQ(kiv::get_header(archive.stream, &h, false), 0);
    }
}

// With no extension after the CRC the entry counts as generic: os_id is 0, the all-capitals name
// is lowered and gets slashes, and mode, uid and gid take defaults. The size byte leaves out the
// first two bytes of the header, so a 14-byte name gives 22 + 14 = 36 in a header of 38 bytes.
TEST_F(HeaderRead, Level0Generic) {
    HeaderFields fields;
    fields.name = "DIR\\README.TXT";
    fields.stamp = dos_stamp;
    fields.packed = 123;
    fields.original = 456;
    EntryHeader h = read_one(kiv_test::level0(fields));
    EXPECT_EQ(std::string(h.method, 5), "-qz5-");
    EXPECT_EQ(h.header_level, 0);
    EXPECT_EQ(h.header_size, 22 + fields.name.size());
    EXPECT_EQ(h.packed_size, 123);
    EXPECT_EQ(h.original_size, 456);
    EXPECT_STREQ(h.name, "dir/readme.txt");
    EXPECT_EQ(h.crc_present, 1);
    EXPECT_EQ(h.crc, 0x1234);
    EXPECT_EQ(h.os_id, 0);
    EXPECT_EQ(h.stored_stamp, dos_stamp);
    EXPECT_EQ(h.unix_stamp, dos_stamp_unix);
    EXPECT_EQ(h.unix_mode, 0100666);
    EXPECT_EQ(h.unix_uid, 0);
    EXPECT_EQ(h.unix_gid, 0);
    EXPECT_EQ(h.attribute, 0x20);
}

// The size byte alone tells whether a CRC is there: for a name of n bytes, 20 + n means none and
// 22 + n means a CRC with nothing after it. Here it is 27 for 7 name bytes.
TEST_F(HeaderRead, Level0OldestFormHasNoCrc) {
    HeaderFields fields;
    fields.name = "OLD.TXT";
    EntryHeader h = read_one(kiv_test::level0(fields, "", false));
    EXPECT_EQ(h.crc_present, 0);
    EXPECT_EQ(h.crc, 0);
    EXPECT_EQ(h.os_id, 0);
    EXPECT_EQ(h.header_size, 20 + 7);
    EXPECT_STREQ(h.name, "old.txt");
}

// The Unix extension takes 12 bytes: 'U', a minor version, four bytes of time, then mode, uid and
// gid of two bytes each. Uid comes before gid here, the reverse of extension 0x51 at levels 1 and
// 2. A Unix name may contain a backslash or capitals, so nothing in it is converted.
TEST_F(HeaderRead, Level0UnixExtensionKeepsNameAsStored) {
    HeaderFields fields;
    fields.name = "Mixed\\CASE.txt";
    fields.stamp = dos_stamp;
    Bytes unix_extension = "U";
    unix_extension += '\x07';
    unix_extension += longword(1234567890) + word(0100755) + word(1000) + word(100);
    unix_extension += "zz"; // further bytes are ignored
    EntryHeader h = read_one(kiv_test::level0(fields, unix_extension));
    EXPECT_STREQ(h.name, "Mixed\\CASE.txt");
    EXPECT_EQ(h.os_id, 'U');
    EXPECT_EQ(h.unix_minor, 7);
    EXPECT_EQ(h.unix_stamp, 1234567890);
    EXPECT_EQ(h.unix_mode, 0100755);
    EXPECT_EQ(h.unix_uid, 1000);
    EXPECT_EQ(h.unix_gid, 100);
}

TEST_F(HeaderRead, Level0ShortUnixExtensionIsGeneric) {
    HeaderFields fields;
    fields.name = "SHORT.TXT";
    fields.stamp = dos_stamp;
    Bytes tail = "U";
    // 'U' and ten bytes make 11, where 12 are needed. The reader must then drop the 'U' as well
    // and fall back to generic defaults, not take part of the fields from the 0x01 bytes.
    tail += Bytes(10, '\x01'); // one byte short of the extension
    EntryHeader h = read_one(kiv_test::level0(fields, tail));
    EXPECT_EQ(h.os_id, 0);
    EXPECT_STREQ(h.name, "short.txt");
    EXPECT_EQ(h.unix_mode, 0100666);
    EXPECT_EQ(h.unix_stamp, dos_stamp_unix);
}

// The type byte is still kept as os_id and decides the name conversion, although the bytes after
// it are not used.
TEST_F(HeaderRead, Level0OtherExtensionTypeIsSkipped) {
    HeaderFields fields;
    fields.name = "X.TXT";
    EntryHeader h = read_one(kiv_test::level0(fields, "M123"));
    EXPECT_EQ(h.os_id, 'M');
    EXPECT_STREQ(h.name, "x.txt");
}

TEST_F(HeaderRead, Level1ExtensionsCountInHeaderNotData) {
    HeaderFields fields;
    fields.name = "";
    fields.packed = 5;
    // The extensions take 11 + 7 + 5 + 7 + 7 + 10 = 47 bytes, each counting its data and 3 more.
    // The stored skip size is therefore 5 + 47 = 52, and the reader has to give back 5. The
    // literal in the directory extension is split because "\xffb" would be read as one longer
    // hexadecimal escape.
    fields.extensions = {{0x01, "name.txt"},
                         {0x02, "a\xff"
                                "b\xff"},
                         {0x50, word(0100640)},
                         {0x51, word(20) + word(10)},
                         {0x54, longword(1000000000)},
                         {0x7F, "unknown"}};
    Bytes bytes = kiv_test::level1(fields);
    EntryHeader h = read_one(bytes);
    EXPECT_EQ(h.header_level, 1);
    EXPECT_STREQ(h.name, "a/b/name.txt");
    EXPECT_EQ(h.packed_size, 5);
    // At level 1 header_size grows by the extensions: 25 + 47 = 72, while the whole header has 74
    // bytes.
    EXPECT_EQ(h.header_size + 2 + h.packed_size, bytes.size() + 5);
    EXPECT_EQ(h.unix_mode, 0100640);
    EXPECT_EQ(h.unix_gid, 20);
    EXPECT_EQ(h.unix_uid, 10);
    EXPECT_EQ(h.unix_stamp, 1000000000);
    EXPECT_EQ(h.os_id, 'U');
}

// At level 1 a Unix entry takes its time from extension 0x54 alone. The stamp in the base header
// is set here to show that it is not used in its place.
TEST_F(HeaderRead, Level1UnixWithoutTimeExtensionHasStampZero) {
    HeaderFields fields;
    fields.stamp = dos_stamp;
    EntryHeader h = read_one(kiv_test::level1(fields));
    EXPECT_EQ(h.unix_stamp, 0);
    EXPECT_EQ(h.header_size, 25 + 8);
    EXPECT_EQ(h.packed_size, 10);
}

// Extensions that do not apply to the OS identifier are skipped whole, and
// the ones after them are still found.
TEST_F(HeaderRead, ExtensionsOfOtherSystemsAreSkipped) {
    for (int level : {1, 2}) {
        HeaderFields fields;
        fields.os_id = 'U';
        fields.extensions = {{0x40, word(0x21)}, {0x50, word(0100600)}};
        EntryHeader u = read_one(level == 1 ? kiv_test::level1(fields) : kiv_test::level2(fields));
        EXPECT_EQ(u.attribute, 0x20) << level;
        EXPECT_EQ(u.unix_mode, 0100600) << level;

        // The three Unix extensions now come first, so the attribute is found only if each of them
        // is stepped over by its full size.
        fields.os_id = 'M';
        fields.name = "DOS.TXT";
        fields.extensions = {{0x50, word(0100600)},
                             {0x51, word(5) + word(6)},
                             {0x54, longword(77)},
                             {0x40, word(0x21)}};
        EntryHeader m = read_one(level == 1 ? kiv_test::level1(fields) : kiv_test::level2(fields));
        EXPECT_EQ(m.attribute, 0x21) << level;
        EXPECT_EQ(m.unix_mode, 0100666) << level;
        EXPECT_EQ(m.unix_uid, 0) << level;
        EXPECT_NE(m.unix_stamp, 77) << level;
        EXPECT_STREQ(m.name, "dos.txt") << level;
    }
}

// Only the low byte of the extension's word is taken, 0x11 out of 0x3311. The identifiers 'M', 'H'
// and 0 accept it; for the others the 0x20 of the base header stays. The identifier is
// case-sensitive: 'M' and 'm' differ.
TEST_F(HeaderRead, AttributeExtensionByOsIdentifier) {
    struct Case {
        int os_id;
        int expected;
    };
    for (Case c : {Case{'M', 0x11}, Case{'H', 0x11}, Case{0, 0x11}, Case{'U', 0x20},
                   Case{'m', 0x20}, Case{'C', 0x20}}) {
        HeaderFields fields;
        fields.os_id = c.os_id;
        fields.extensions = {{0x40, word(0x3311)}};
        EntryHeader h = read_one(kiv_test::level2(fields));
        EXPECT_EQ(h.attribute, c.expected) << c.os_id;
    }
}

// Fields whose extension is too short to hold them are not taken.
TEST_F(HeaderRead, ShortFieldExtensionsAreIgnored) {
    HeaderFields fields;
    // Two, one and no bytes stand where 4, 4 and 2 are needed. The fields keep their defaults, and
    // the stamp is the 0 from the base header.
    fields.extensions = {{0x54, "ab"}, {0x51, "c"}, {0x50, ""}, {0x40, "d"}};
    EntryHeader h = read_one(kiv_test::level2(fields));
    EXPECT_EQ(h.unix_stamp, 0);
    EXPECT_EQ(h.unix_uid, 0);
    EXPECT_EQ(h.unix_gid, 0);
    EXPECT_EQ(h.unix_mode, 0100666);
}

TEST_F(HeaderRead, Level2) {
    HeaderFields fields;
    fields.os_id = 'U';
    fields.stamp = 1600000000;
    fields.packed = 77;
    // Extension 0x00 carries the CRC of the header itself. The value here is not computed from the
    // bytes, yet the header is accepted, and it must not replace the CRC of the data, which stays
    // 0x1234.
    fields.extensions = {{0x00, word(0xBEEF)}, {0x02, "dir/sub/"}, {0x50, word(0120777)}};
    fields.name = "link|target";
    Bytes bytes = kiv_test::level2(fields);
    EntryHeader h = read_one(bytes);
    EXPECT_EQ(h.header_level, 2);
    // Level 2 stores the length of the whole header, its first two bytes and the extensions
    // included: 26 + 14 + 5 + 11 + 5 = 61.
    EXPECT_EQ(h.header_size, bytes.size());
    EXPECT_EQ(h.packed_size, 77);
    EXPECT_EQ(h.unix_stamp, 1600000000);
    // The directory is put in front although the name extension precedes it in the bytes; the
    // order of the extensions does not matter for the join.
    EXPECT_STREQ(h.name, "dir/sub/link|target");
    EXPECT_EQ(h.unix_mode, 0120777);
    EXPECT_EQ(h.crc, 0x1234);
}

TEST_F(HeaderRead, Level2LongerThan255Bytes) {
    HeaderFields fields;
    fields.name = std::string(100, 'n');
    // The header has 26 + 103 + 154 + 303 = 586 bytes and its last extension is itself longer than
    // 255, so both bytes of the length and of the extension size must be used.
    fields.extensions = {{0x02, std::string(150, 'd') + "/"}, {0x7E, std::string(300, 'x')}};
    Bytes bytes = kiv_test::level2(fields);
    ASSERT_GT(bytes.size(), 512u);
    EntryHeader h = read_one(bytes);
    EXPECT_EQ(h.header_size, bytes.size());
    EXPECT_EQ(std::string(h.name), std::string(150, 'd') + "/" + std::string(100, 'n'));
}

// Level 2 stamps are Unix time whatever the system; name conversion still
// follows the OS identifier.
TEST_F(HeaderRead, Level2MacOs) {
    HeaderFields fields;
    fields.os_id = 'm';
    fields.stamp = 1275352308;
    fields.name = "Disk:File/x";
    fields.extensions = {{0x02, "Dir\xff"}};
    EntryHeader h = read_one(kiv_test::level2(fields));
    EXPECT_EQ(h.unix_stamp, 1275352308);
    EXPECT_STREQ(h.name, "Dir/Disk/File:x");
}

// 'M' and 'C' names are lowered whatever their case, while for identifier 0 a name is lowered only
// if it has no small letters: "Foo\Bar" keeps its case but "README.TXT" does not. noconvertcase
// stops the lowering, not the change of separators. 'm' swaps colon and slash, and 'H' and 'U'
// names stay as stored.
TEST_F(HeaderRead, NameConversionByOsIdentifier) {
    struct Case {
        int os_id;
        int noconvertcase;
        const char* stored;
        const char* expected;
    };
    const Case cases[] = {
        {'M', 0, "FOO\\BAR.TXT", "foo/bar.txt"},  {'M', 1, "FOO\\BAR.TXT", "FOO/BAR.TXT"},
        {'M', 0, "Foo\\Bar", "foo/bar"},          {0, 0, "Foo\\Bar", "Foo/Bar"},
        {0, 0, "README.TXT", "readme.txt"},       {0, 1, "README.TXT", "README.TXT"},
        {'H', 0, "Human\\X.TXT", "Human\\X.TXT"}, {'m', 0, "a:b/c", "a/b:c"},
        {'C', 0, "CPM\\F.TXT", "cpm/f.txt"},      {'U', 0, "Unix\\Name", "Unix\\Name"},
    };
    for (const Case& c : cases) {
        noconvertcase = c.noconvertcase != 0;
        HeaderFields fields;
        fields.os_id = c.os_id;
        fields.name = c.stored;
        EntryHeader h = read_one(kiv_test::level1(fields));
        EXPECT_STREQ(h.name, c.expected) << c.os_id << " " << c.stored;
    }
}

// The identifier is 'U', for which a backslash in the name itself is kept; in the directory
// extension all three separators still become slashes.
TEST_F(HeaderRead, DirectoryPathSeparators) {
    const std::string paths[] = {std::string("a\xff"
                                             "b\xff"),
                                 std::string("a\\b\\"), std::string("a/b/")};
    for (const std::string& path : paths) {
        HeaderFields fields;
        fields.name = std::string(1, 'f'); // (assigning "f" trips a GCC 12 -Wrestrict false alarm)
        fields.extensions.push_back({0x02, path});
        EntryHeader h = read_one(kiv_test::level2(fields));
        EXPECT_STREQ(h.name, "a/b/f");
    }
}

// A wrong checksum is not fatal. The capture has to start before read_one, or the warning would go
// to the test's own output.
TEST_F(HeaderRead, ChecksumMismatchWarnsAndUsesHeader) {
    HeaderFields fields;
    fields.name = "sum.txt";
    Bytes bytes = kiv_test::level0(fields);
    bytes[1] = static_cast<char>(bytes[1] + 1);
    ::testing::internal::CaptureStderr();
    EntryHeader h = read_one(bytes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Kiv: Warning: Checksum error (Bovet file?) \n");
    EXPECT_STREQ(h.name, "sum.txt");
}

TEST_F(HeaderRead, WalksConsecutiveEntries) {
    HeaderFields a;
    a.name = "a";
    a.packed = 3;
    HeaderFields b;
    b.name = "b";
    b.packed = 0;
    // One entry of each level, with 3, 0 and 3 data bytes. The loop steps by packed_size, so a
    // wrong value at one level would make the next read start in the wrong place. The end mark is
    // added as a character because the literal "\0" would append nothing.
    Bytes bytes = kiv_test::level1(a) + "xyz" + kiv_test::level2(b) + kiv_test::level0(a) + "123";
    bytes += '\0';
    MemoryArchive archive(bytes);
    EntryHeader h;
    std::string names;
    while (kiv::get_header(archive.stream, &h, false)) {
        names += h.name;
        std::fseek(archive.stream, h.packed_size, SEEK_CUR);
    }
    EXPECT_EQ(names, "aba");
}

TEST(HeaderReadDeath, BaseHeaderCutShort) {
    HeaderFields fields;
    Bytes good = kiv_test::level0(fields) + Bytes(10, 'D');
    expect_fatal(good + kiv_test::level0(fields).substr(0, 15), bovet);
    expect_fatal(good + kiv_test::level1(fields).substr(0, 25), bovet);
    // The length field says 26 + 11 = 37 bytes but only 30 are there; the cut falls inside the
    // name extension.
    expect_fatal(kiv_test::level2(fields).substr(0, 30), bovet);
}

TEST(HeaderReadDeath, LevelAboveTwo) {
    HeaderFields fields;
    Bytes bytes = kiv_test::level0(fields);
    // Offset 20 is the level byte in all three layouts, which lets a reader tell them apart.
    bytes[20] = 3;
    expect_fatal(bytes, "Unknown level header");
}

TEST(HeaderReadDeath, Level2LengthOutOfRange) {
    HeaderFields fields;
    fields.name = "";
    Bytes small = kiv_test::level2(fields);
    // 25 is one less than the 26 bytes a level 2 header has before its extensions. The bytes added
    // after it make sure that the length, not the end of the file, causes the error; the 5000
    // below do the same for the length 4097.
    small[0] = 25;
    expect_fatal(small + Bytes(100, '\0'), bovet);
    Bytes large = kiv_test::level2(fields);
    large[0] = 0x01;
    large[1] = 0x10; // 4097
    expect_fatal(large + Bytes(5000, '\0'), bovet);
}

TEST(HeaderReadDeath, Level0SizeInconsistentWithName) {
    HeaderFields fields;
    fields.name = "name";
    // For the 4-byte name the valid sizes here are 24 without a CRC and 26 with one. 25 and 23 fit
    // neither form, and guessing would misplace the data.
    Bytes plus_one = kiv_test::level0(fields, "", false) + "x"; // S = 21 + n
    plus_one[0] = static_cast<char>(plus_one[0] + 1);
    expect_fatal(plus_one + Bytes(5, '\0'), level0_size);
    Bytes minus_one = kiv_test::level0(fields, "", false); // S = 19 + n
    minus_one[0] = static_cast<char>(minus_one[0] - 1);
    expect_fatal(minus_one + Bytes(5, '\0'), level0_size);
    // A header too short for its own name-length byte.
    Bytes tiny = kiv_test::level0(fields);
    // The name length is at offset 21, but a size of 10 ends the header after 12 bytes.
    tiny[0] = 10;
    expect_fatal(tiny, level0_size);
}

TEST(HeaderReadDeath, BadExtensions) {
    HeaderFields fields;
    for (int size : {1, 2}) {
        Bytes l1 = kiv_test::level1(fields);
        // An extension size counts its type byte and the size word that follows the data, so 3 is
        // the least possible and 0 ends the list. 1 and 2 must be refused. The last two bytes hold
        // the closing 0, which is overwritten.
        l1[l1.size() - 2] = static_cast<char>(size);
        expect_fatal(l1 + Bytes(40, '\0'), kiv_invalid);
        HeaderFields one_extension = fields;
        one_extension.name = "";
        one_extension.extensions = {{0x7F, "zz"}};
        Bytes l2 = kiv_test::level2(one_extension);
        l2[l2.size() - 2] = static_cast<char>(size);
        expect_fatal(l2 + Bytes(40, '\0'), kiv_invalid);
    }
    // Level 1: cut short by the end of the file.
    HeaderFields cut = fields;
    cut.extensions = {{0x7F, std::string(50, 'x')}};
    Bytes l1 = kiv_test::level1(cut);
    expect_fatal(l1.substr(0, l1.size() - 10), kiv_invalid);
    // Level 1: more than the header buffer holds.
    HeaderFields huge = fields;
    // The header adds up to 35 + 2003 + 2103 = 4141 bytes over two extensions, so the limit is met
    // by the sum.
    huge.extensions = {{0x7F, std::string(2000, 'x')}, {0x7E, std::string(2100, 'y')}};
    huge.packed = 0;
    expect_fatal(kiv_test::level1(huge), kiv_invalid);
    // Level 2: reaching past the header length.
    HeaderFields past = fields;
    past.extensions = {{0x7F, "abc"}};
    Bytes l2 = kiv_test::level2(past);
    // The length drops from 43 to 42, so the last size word ends one byte outside the header,
    // though the file does have that byte.
    l2[0] = static_cast<char>(l2[0] - 1);
    expect_fatal(l2 + Bytes(40, '\0'), kiv_invalid);
}

// The name record holds 255 bytes; longer names are refused, never cut.
TEST(HeaderReadDeath, NameLongerThanRecord) {
    HeaderFields name_only;
    name_only.name = std::string(256, 'n');
    expect_fatal(kiv_test::level2(name_only), kiv_invalid);
    HeaderFields joined;
    joined.name = std::string(100, 'n');
    // The directory has no closing separator and none is added: 156 + 100 = 256 is one byte too
    // long, 155 + 100 = 255 just fits.
    joined.extensions = {{0x02, std::string(156, 'd')}};
    expect_fatal(kiv_test::level1(joined), kiv_invalid);
    joined.extensions = {{0x02, std::string(155, 'd')}};
    // Codes 3 and 4 are used because they differ from the 1 of a fatal error, so an unexpected
    // refusal cannot pass for a result.
    EXPECT_EXIT(
        {
            MemoryArchive archive(kiv_test::level1(joined));
            EntryHeader h;
            kiv::get_header(archive.stream, &h, false);
            std::exit(std::strlen(h.name) == 255 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

// Sizes that would make the walk step backwards are refused.
TEST(HeaderReadDeath, NegativeDataSize) {
    HeaderFields fields;
    fields.packed = 0x80000000u;
    expect_fatal(kiv_test::level0(fields), bovet);
    expect_fatal(kiv_test::level2(fields), bovet);
    Bytes l1 = kiv_test::level1(fields);
    expect_fatal(l1, bovet);
    // Level 1 whose extensions are longer than the skip size.
    HeaderFields ext;
    ext.packed = 0;
    ext.extensions = {{0x7F, "0123456789"}};
    Bytes short_skip = kiv_test::level1(ext);
    // Offset 7 is the low byte of the skip size, which was 13. Left unchecked, the data size would
    // come out as 5 - 13 = -8.
    short_skip[7] = 5; // skip size 5 < 13 bytes of extensions
    // The checksum covers the changed byte, so it is made again to leave the skip size as the only
    // thing wrong.
    short_skip[1] =
        static_cast<char>(kiv_test::sum8(short_skip, 2, static_cast<unsigned char>(short_skip[0])));
    expect_fatal(short_skip, kiv_invalid);
    // An original size of 2 GiB or more (no writer stores one).
    HeaderFields huge;
    // As a signed 32-bit number this value would be negative.
    huge.original = 0xDA000000u;
    expect_fatal(kiv_test::level0(huge), bovet);
    expect_fatal(kiv_test::level1(huge), bovet);
    expect_fatal(kiv_test::level2(huge), bovet);
}

// Level 1 whose base size cannot hold name, CRC and OS identifier.
TEST(HeaderReadDeath, Level1BaseTooSmallForName) {
    HeaderFields fields;
    fields.name = "abcdef";
    Bytes bytes = kiv_test::level1(fields);
    // The base size goes from 25 + 6 = 31 to 30 while the name length still says 6.
    bytes[0] = static_cast<char>(bytes[0] - 1);
    expect_fatal(bytes + Bytes(40, '\0'), bovet);
}

// The conversions work in place, so the texts are arrays and not pointers to literals. The first
// three take a length, but convdelim runs to the end of the string and turns each kind of
// separator into the one given.
TEST(NameConversion, Functions) {
    char a[] = "A\\B.TXT";
    kiv::msdos_to_unix_filename(a, 7, false);
    EXPECT_STREQ(a, "a/b.txt");
    char b[] = "ABC\\DEF";
    kiv::generic_to_unix_filename(b, 3, false); // only the first len bytes
    EXPECT_STREQ(b, "abc\\DEF");
    char c[] = "x:y/z";
    kiv::macos_to_unix_filename(c, 5);
    EXPECT_STREQ(c, "x/y:z");
    char d[] = "a\\b/c\xff"
               "d";
    kiv::convdelim(d, '/');
    EXPECT_STREQ(d, "a/b/c/d");
}

TEST(TimeConversion, GenericStamp) {
    setenv("TZ", "UTC", 1);
    tzset();
    // A stamp of 0 means no time and gives 0, not a date in 1980.
    EXPECT_EQ(kiv::generic_to_unix_stamp(0), 0);
    EXPECT_EQ(kiv::generic_to_unix_stamp(dos_stamp), dos_stamp_unix);
    // 1980-01-01 00:00:00, the first generic time.
    EXPECT_EQ(kiv::generic_to_unix_stamp((1u << 21) | (1u << 16)), 315532800);
    // In this notation JST-9 lies nine hours ahead of UTC, so the same local time is reached 9 *
    // 3600 seconds earlier.
    setenv("TZ", "JST-9", 1);
    tzset();
    EXPECT_EQ(kiv::generic_to_unix_stamp(dos_stamp), dos_stamp_unix - 9 * 3600);
    // The zone belongs to the whole process, so it is put back for tests that run later.
    setenv("TZ", "UTC", 1);
    tzset();
}

// The result says only equal (0) or different (1), not which text comes first: a shorter text
// gives 1 on either side. Only ASCII letters are folded, so 0xE9 and 0xC9 remain different.
TEST(Strucmp, Cases) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    for (Case c :
         {Case{".lzh", ".LZH", 0}, Case{".LZX", ".LZH", 1}, Case{".LZ", ".LZH", 1},
          Case{".LZH", ".LZ", 1}, Case{"", "", 0}, Case{"a1_", "A1_", 0}, Case{"\xe9", "\xc9", 1}})
        EXPECT_EQ(kiv::strucmp(c.a, c.b), c.expected) << c.a << " " << c.b;
    EXPECT_EQ(kiv::my_toupper('a'), 'A');
    EXPECT_EQ(kiv::my_toupper('z'), 'Z');
    EXPECT_EQ(kiv::my_toupper('['), '[');
    EXPECT_EQ(kiv::my_toupper(0xE9), 0xE9);
}

// The position in the table is the method number, so the order of the entries is fixed. The method
// field is filled with 5 bytes and no terminator, and an identifier not in the table gives -1.
TEST(Methods, TableAndNumbers) {
    const char* expected[] = {"-qz0-", "-qz1-", "-qz2-", "-qz3-", "-qz4-", "-qz5-",
                              "-qz6-", "-qz7-", "-lzs-", "-lz5-", "-lz4-", "-qzd-"};
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(kiv::methods[i].identifier, expected[i]);
        EntryHeader h{};
        std::memcpy(h.method, expected[i], 5);
        EXPECT_EQ(kiv::method_number_of(h), i);
    }
    EXPECT_EQ(std::size(kiv::methods), 12u);
    EntryHeader h{};
    std::memcpy(h.method, "-qz8-", 5);
    EXPECT_EQ(kiv::method_number_of(h), -1);
}

TEST(CalcSum, Modulo256) {
    // 0xFF + 0x02 + 0x10 = 0x111, of which the low byte 0x11 is kept.
    const unsigned char bytes[] = {0xFF, 0x02, 0x10};
    EXPECT_EQ(kiv::calc_sum(bytes, 3), 0x11);
    EXPECT_EQ(kiv::calc_sum(bytes, 0), 0);
}

} // namespace
