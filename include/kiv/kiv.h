// kiv as a library: reading and writing archives, and the codec alone.
//
// Everything a caller needs is declared here and in <kiv/error.h>. Nothing
// is process-wide: objects and calls on different threads share nothing.
// Conditions that end an operation are thrown as kiv::Error (a
// std::runtime_error) with the text kiv itself prints; a wrong argument (a
// method a call cannot do) is a std::invalid_argument. The library writes
// nothing on the program's standard streams.
#pragma once

#include <kiv/error.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// ---------------------------------------------------------------- methods

// Method numbers and their identifiers: 0 "-qz0-" (stored), 1 "-qz1-",
// 2 "-qz2-", 3 "-qz3-", 4 "-qz4-", 5 "-qz5-", 6 "-qz6-", 7 "-qz7-",
// 8 "-lzs-", 9 "-lz5-", 10 "-lz4-" (stored), 11 "-qzd-" (a directory or a
// symbolic link: no data).
constexpr int method_count = 12;

// The identifier of `method`; std::invalid_argument outside 0 to 11.
std::string_view method_name(int method);
// The number of identifier `name` ("-qz5-"), or -1 when kiv does not know it.
int method_number(std::string_view name);
// Whether compress() and Writer can write `method` (0, 1, 5, 6, 7; 0 and the
// methods compress() refuses are stored as they are by Writer only).
bool can_compress(int method);
// Whether decompress() and Reader can decode `method` (0 to 10).
bool can_decompress(int method);

// Receives bytes a block at a time.
using Sink = std::function<void(std::span<const unsigned char>)>;
// Fills its argument as far as the data go and returns the bytes it put
// there; fewer than asked only at the end of the data.
using Source = std::function<std::size_t(std::span<unsigned char>)>;

// ---------------------------------------------------------------- codec

struct Compressed {
    std::vector<unsigned char> packed;
    std::uint16_t crc = 0; // CRC-16 of the data
    // False when the packed form would not be smaller than the data: it was
    // cut there, and the data are better stored as they are ("-qz0-").
    bool smaller = true;
};

// Compresses `data` with method 1, 5, 6 or 7; std::invalid_argument for any
// other method.
Compressed compress(std::span<const unsigned char> data, int method);

// Decodes `packed`, data of method 0 to 10, into `size` bytes, handed to
// `sink` a block at a time; returns their CRC-16. std::invalid_argument for
// any other method. Damaged data are not refused: they show as a CRC that
// differs from the one the data were stored with.
std::uint16_t decompress(std::span<const unsigned char> packed, int method, std::size_t size,
                         const Sink& sink);

// ---------------------------------------------------------------- reading

enum class EntryKind { file, directory, symlink, unknown };

// One entry as its header describes it, after reading (names with '/').
struct Entry {
    std::string name;        // the path; a directory's ends with '/'
    std::string link_target; // a symbolic link's target, else empty
    EntryKind kind = EntryKind::file;
    std::string method;     // the identifier as stored, five bytes
    int method_number = -1; // -1 for a method kiv does not know
    int header_level = 0;
    std::uint64_t size = 0;        // bytes of the data
    std::uint64_t packed_size = 0; // bytes the data take in the archive
    std::uint16_t crc = 0;         // CRC-16 of the data
    bool crc_present = true;       // a level-0 header may carry none
    std::int64_t time = 0;         // modification time, Unix seconds
    std::uint16_t mode = 0;        // Unix mode with the file type bits
    std::uint16_t uid = 0;
    std::uint16_t gid = 0;
    std::uint8_t os_id = 0;     // 'U' Unix, 'M' MS-DOS, ...
    std::uint8_t attribute = 0; // MS-DOS attribute byte
    // False when a level-0 or level-1 header's checksum is wrong; kiv warns
    // "Checksum error (Bovet file?)" and reads on.
    bool header_checksum_ok = true;
    std::uint64_t offset = 0; // of the header, from the start of the input

    bool is_directory() const { return kind == EntryKind::directory; }
};

// What reading an entry's data found.
struct DataCheck {
    std::uint64_t size = 0; // bytes handed to the sink
    std::uint16_t crc = 0;  // their CRC-16
    bool crc_ok = true;     // equal to the header's (or the header has none)
    int bad_tables = 0;     // blocks whose code lengths were no prefix code
};

struct ReaderOptions {
    // Names written by other systems keep their case (kiv's g); otherwise
    // an all-capital MS-DOS or generic name is folded to lower case.
    bool keep_case = false;
    // Look for the first header behind a self-extracting program. A reader
    // over a path does so when the name ends in .com, .exe or .x, as kiv does.
    bool self_extracting = false;
};

// Reads an archive's entries in order:
//
//     kiv::Reader reader("a.lzh");
//     while (reader.next()) { ... reader.entry() ... reader.read(); }
//
// A damaged header throws FormatError with kiv's text; the reader can go
// no further after it. Move-only.
class Reader {
  public:
    // The archive at `path`; kiv::Error when it cannot be opened or is a
    // directory.
    explicit Reader(const std::string& path, ReaderOptions options = {});
    // The archive from where descriptor `fd` stands; the descriptor stays
    // the caller's (it is not closed), its position afterwards is not
    // defined. A pipe is read forward only.
    explicit Reader(int fd, ReaderOptions options = {});
    // An archive in memory, which must outlive the reader.
    explicit Reader(std::span<const unsigned char> archive, ReaderOptions options = {});
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    // Moves to the next entry (the first on the first call); false at the
    // end of the archive.
    bool next();
    // The current entry; valid after next() returned true.
    const Entry& entry() const;

    // Decodes the current entry's data to `sink` and checks their CRC. A
    // directory, a link or an entry of an unknown method gives nothing
    // (an unknown method throws DataError "Unknown method skiped ..." with
    // the name). Each entry's data can be read once.
    DataCheck read_to(const Sink& sink);
    // The current entry's data; DataError "CRC error <name>" when their CRC
    // is not the header's.
    std::vector<unsigned char> read();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Calls `visit` for each entry of the archive at `path` (or in `archive`)
// until it returns false or the archive ends; returns the entries visited.
int walk_headers(const std::string& path, const std::function<bool(const Entry&)>& visit);
int walk_headers(std::span<const unsigned char> archive,
                 const std::function<bool(const Entry&)>& visit);

// ---------------------------------------------------------------- writing

// How entries are written; what `kiv a` takes from its options.
struct WriterOptions {
    int header_level = 1; // 0, 1 or 2 (kiv's -0, -1, -2)
    int method = 7;       // 0 (store), 1, 5, 6 or 7 (kiv's z and o options)
    bool generic = false; // kiv's g: generic headers, names in capitals,
                          // and no directories or links
};

// The attributes `kiv a` takes from a file's status.
struct EntryAttributes {
    std::uint16_t permissions = 0644; // mode bits below the file type
    std::uint16_t uid = 0;
    std::uint16_t gid = 0;
    std::int64_t time = 0; // modification time, Unix seconds
};

// Writes an archive entry by entry, byte for byte as `kiv a` writes the same
// files with the same options in the same order, and the end mark on
// finish(). Each entry's bytes are held in memory while it is packed.
// Names are kiv's: '/' between components, at most 255 bytes with a
// link's '|' and target. Move-only.
class Writer {
  public:
    // A new archive at `path` (an existing file is replaced); kiv::Error
    // when it cannot be created.
    explicit Writer(const std::string& path, WriterOptions options = {});
    // To descriptor `fd` from where it stands; it stays the caller's.
    explicit Writer(int fd, WriterOptions options = {});
    // To `sink`, in order.
    explicit Writer(Sink sink, WriterOptions options = {});
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    // An archive not finished is left without its end mark.
    ~Writer();

    // The options of the entries added from now on; std::invalid_argument
    // for a level or method kiv does not write.
    void set_options(WriterOptions options);

    void add_file(std::string_view name, std::span<const unsigned char> data,
                  const EntryAttributes& attributes = {});
    void add_file(std::string_view name, std::istream& data,
                  const EntryAttributes& attributes = {});
    void add_file(std::string_view name, const Source& data,
                  const EntryAttributes& attributes = {});
    // A directory entry (its name gets a final '/').
    void add_directory(std::string_view name, const EntryAttributes& attributes = {});
    // A symbolic link `name` pointing to `target`.
    void add_symlink(std::string_view name, std::string_view target,
                     const EntryAttributes& attributes = {});

    // Writes the end mark and flushes (closes a file the writer opened).
    // Nothing can be added after it.
    void finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kiv
