// Reading one entry header of level 0, 1 or 2 into an EntryHeader.
//
// The header is read whole into the reader's `header_buffer` and parsed there
// with its cursor `get_ptr`. Every offset the parser touches is checked against the
// bytes actually held before it is read, so no input, however malformed,
// makes it read outside what was read from the stream (or the bytes in
// memory that stand for it).
#include "format/header.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>

#include "common/messages.h"

namespace kiv {

namespace {

constexpr const char* invalid_base_header = "Invalid header (Bovet file ?)";
constexpr const char* invalid_extension = "Invalid header (Kiv file ?)";
constexpr const char* unknown_level = "Unknown level header";
constexpr const char* inconsistent_level0 = "Unkonwn header (kiv file?)";
constexpr const char* checksum_error = "Checksum error (Bovet file?)";

// Offsets common to every level.
constexpr int method_offset = 2;
constexpr int level_offset = 20;
constexpr int level2_minimum = 26; // fixed part of a level-2 header

// Where a header's bytes come from: a stream, or an archive's bytes held in
// memory. Both deliver the same bytes and end at the same place.
class HeaderInput {
  public:
    virtual ~HeaderInput() = default;
    // The next byte, or EOF.
    virtual int next_byte() = 0;
    // Exactly `n` bytes into `to`; false on a short read.
    virtual bool read_exactly(unsigned char* to, std::size_t n) = 0;
};

class StreamInput final : public HeaderInput {
  public:
    explicit StreamInput(std::FILE* stream) : stream_(stream) {}
    int next_byte() override { return std::getc(stream_); }
    bool read_exactly(unsigned char* to, std::size_t n) override {
        return n == 0 || std::fread(to, 1, n, stream_) == n;
    }

  private:
    std::FILE* stream_;
};

class SpanInput final : public HeaderInput {
  public:
    explicit SpanInput(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    int next_byte() override {
        if (taken_ == bytes_.size()) return EOF;
        return bytes_[taken_++];
    }
    bool read_exactly(unsigned char* to, std::size_t n) override {
        // A short read takes what there is, as fread does.
        const std::size_t got = std::min(n, bytes_.size() - taken_);
        if (got > 0) std::memcpy(to, bytes_.data() + taken_, got);
        taken_ += got;
        return got == n;
    }
    std::size_t taken() const { return taken_; }

  private:
    std::span<const unsigned char> bytes_;
    std::size_t taken_ = 0;
};

// The state of reading one header: the bytes being parsed and the parse
// cursor, the directory path, and whether names keep their case. The
// buffers are left uninitialised: only bytes read into them are looked at.
struct HeaderReader {
    unsigned char header_buffer[HEADER_BUFFER_SIZE];
    const unsigned char* get_ptr = header_buffer;
    // Directory path of extension 0x02; it can be as long as one extension.
    char directory_buffer[HEADER_BUFFER_SIZE];
    bool noconvertcase = false;
    bool checksum_ok = true; // of a level-0/1 base header
    bool report = false;     // warn of a wrong checksum where it is found
    // Run before a wrong checksum is reported; none when nothing waits.
    const std::function<void()>* before_report = nullptr;

    std::uint8_t get_byte();
    std::uint16_t get_word();
    std::uint32_t get_longword();
    int read_extensions(HeaderInput& input, EntryHeader* h, int held, std::uint16_t size,
                        int* directory_length);
    int read_base_bytes(HeaderInput& input, EntryHeader* h, int first);
    int read_fixed_fields(EntryHeader* h, int first, int held);
    bool read_level0_rest(EntryHeader* h, int first, int name_length);
    int read_level12_rest(HeaderInput& input, EntryHeader* h, int first, int held, int name_length,
                          int* directory_length);
    void finish_name(EntryHeader* h, int name_length, int directory_length);
};

[[noreturn]] void header_fatal(const char* what) {
    // The reason is the header's content, never a system error left over
    // from an earlier call.
    fatal_error(what, 0);
}

std::uint8_t HeaderReader::get_byte() {
    return *get_ptr++;
}

std::uint16_t HeaderReader::get_word() {
    std::uint16_t w = static_cast<std::uint16_t>(get_ptr[0] | get_ptr[1] << 8);
    get_ptr += 2;
    return w;
}

std::uint32_t HeaderReader::get_longword() {
    std::uint32_t l =
        static_cast<std::uint32_t>(get_ptr[0]) | static_cast<std::uint32_t>(get_ptr[1]) << 8 |
        static_cast<std::uint32_t>(get_ptr[2]) << 16 | static_cast<std::uint32_t>(get_ptr[3]) << 24;
    get_ptr += 4;
    return l;
}

bool is_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_lower(unsigned char c) {
    return c >= 'a' && c <= 'z';
}
char to_lower(unsigned char c) {
    return static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c);
}

// Extension headers of levels 1 and 2 (the cursor stands at the first
// extension, `size` is its size). For level 1 they are read from the stream
// into the buffer after the `held` bytes; for level 2 they must lie within
// the T = `held` bytes already read. Returns the total length of the
// extensions; `directory_length` is -1 when no directory path was given.
int HeaderReader::read_extensions(HeaderInput& input, EntryHeader* h, int held, std::uint16_t size,
                                  int* directory_length) {
    const bool from_stream = h->header_level == 1;
    int at = static_cast<int>(get_ptr - header_buffer);
    int total = 0;
    while (size != 0) {
        if (size < 3) header_fatal(invalid_extension);
        if (from_stream) {
            if (held + size > HEADER_BUFFER_SIZE || !input.read_exactly(header_buffer + held, size))
                header_fatal(invalid_extension);
            at = held;
            held += size;
        } else if (at + size > held) {
            header_fatal(invalid_extension);
        }
        const unsigned char* data = header_buffer + at + 1;
        const int data_length = size - 3;
        get_ptr = data;
        switch (header_buffer[at]) {
        case 0x01: // file name
            // A name longer than the record holds is refused rather than cut:
            // a cut name could collide with another entry or lose the link
            // separator.
            if (data_length >= FILENAME_LENGTH) header_fatal(invalid_extension);
            std::memcpy(h->name, data, static_cast<std::size_t>(data_length));
            h->name[data_length] = '\0';
            break;
        case 0x02: // directory path
            std::memcpy(directory_buffer, data, static_cast<std::size_t>(data_length));
            directory_buffer[data_length] = '\0';
            convdelim(directory_buffer, '/');
            *directory_length = static_cast<int>(std::strlen(directory_buffer));
            break;
        case 0x40: // MS-DOS attribute
            if (data_length >= 2 &&
                (h->os_id == MSDOS_OS_ID || h->os_id == HUMAN68K_OS_ID || h->os_id == 0))
                h->attribute = static_cast<std::uint8_t>(get_word());
            break;
        case 0x50: // Unix mode
            if (data_length >= 2 && h->os_id == UNIX_OS_ID) h->unix_mode = get_word();
            break;
        case 0x51: // group id, then user id
            if (data_length >= 4 && h->os_id == UNIX_OS_ID) {
                h->unix_gid = get_word();
                h->unix_uid = get_word();
            }
            break;
        case 0x54: // Unix time stamp
            if (data_length >= 4 && h->os_id == UNIX_OS_ID)
                h->unix_stamp = static_cast<std::int32_t>(get_longword());
            break;
        default: // 0x00 (header CRC, not verified) and unknown types
            break;
        }
        // The next size always comes from the extension's own last two bytes.
        get_ptr = header_buffer + at + size - 2;
        total += size;
        at += size;
        size = get_word();
    }
    return total;
}

} // namespace

int method_number_of(const EntryHeader& header) {
    for (int i = 0; i < static_cast<int>(std::size(methods)); ++i)
        if (std::memcmp(header.method, methods[i].identifier.data(), METHOD_ID_LENGTH) == 0)
            return i;
    return -1;
}

std::string_view stored_path(const EntryHeader& header) {
    const std::string_view name(header.name, strnlen(header.name, sizeof header.name));
    if ((header.unix_mode & UNIX_FILE_TYPEMASK) != UNIX_FILE_SYMLINK) return name;
    return name.substr(0, name.find('|'));
}

int calc_sum(const unsigned char* p, int n) {
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) sum += p[i];
    return static_cast<int>(sum & 0xFF);
}

void msdos_to_unix_filename(char* name, int len, bool noconvertcase) {
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '\\')
            name[i] = '/';
        else if (!noconvertcase)
            name[i] = to_lower(c);
    }
}

void generic_to_unix_filename(char* name, int len, bool noconvertcase) {
    bool lower_seen = false;
    for (int i = 0; i < len; ++i)
        if (is_lower(static_cast<unsigned char>(name[i]))) lower_seen = true;
    const bool fold = !noconvertcase && !lower_seen;
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '\\')
            name[i] = '/';
        else if (fold)
            name[i] = to_lower(c);
    }
}

void macos_to_unix_filename(char* name, int len) {
    for (int i = 0; i < len; ++i) {
        if (name[i] == ':')
            name[i] = '/';
        else if (name[i] == '/')
            name[i] = ':';
    }
}

std::time_t generic_to_unix_stamp(std::uint32_t stamp) {
    if (stamp == 0) return 0;
    std::tm t{};
    t.tm_sec = static_cast<int>(stamp & 0x1F) * 2;
    t.tm_min = static_cast<int>(stamp >> 5 & 0x3F);
    t.tm_hour = static_cast<int>(stamp >> 11 & 0x1F);
    t.tm_mday = static_cast<int>(stamp >> 16 & 0x1F);
    t.tm_mon = static_cast<int>(stamp >> 21 & 0x0F) - 1;
    t.tm_year = static_cast<int>(stamp >> 25) + 80;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

void convdelim(char* path, char delim) {
    for (; *path != '\0'; ++path) {
        unsigned char c = static_cast<unsigned char>(*path);
        if (c == '\\' || c == '/' || c == 0xFF) *path = delim;
    }
}

int my_toupper(int c) {
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

int strucmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (my_toupper(static_cast<unsigned char>(*a)) !=
            my_toupper(static_cast<unsigned char>(*b)))
            return 1;
        if (*a == '\0') return 0;
    }
}

namespace {

// Reads the base header whose first byte is `first` into header_buffer and
// returns the bytes held.
int HeaderReader::read_base_bytes(HeaderInput& input, EntryHeader* h, int first) {
    header_buffer[0] = static_cast<unsigned char>(first);
    if (!input.read_exactly(header_buffer + 1, level_offset)) header_fatal(invalid_base_header);
    h->header_level = header_buffer[level_offset];
    if (h->header_level > 2) header_fatal(unknown_level);

    int held; // bytes of the header in header_buffer
    if (h->header_level == 2) {
        held = first | header_buffer[1] << 8;
        if (held < level2_minimum || held > HEADER_BUFFER_SIZE) header_fatal(invalid_base_header);
    } else {
        held = first + 2;
    }
    if (held > level_offset + 1 &&
        !input.read_exactly(header_buffer + level_offset + 1,
                            static_cast<std::size_t>(held - level_offset - 1)))
        header_fatal(invalid_base_header);
    // A level-0/1 header shorter than its name-length byte: the byte is taken
    // as 0, so the size checks below reject it.
    if (held <= level_offset + 1) header_buffer[level_offset + 1] = 0;
    return held;
}

// The fields every level has in the same place; returns the name length of
// a level-0/1 header (0 at level 2).
int HeaderReader::read_fixed_fields(EntryHeader* h, int first, int held) {
    get_ptr = header_buffer + method_offset;
    std::memcpy(h->method, get_ptr, METHOD_ID_LENGTH);
    get_ptr += METHOD_ID_LENGTH;
    h->packed_size = static_cast<std::int32_t>(get_longword());
    h->original_size = static_cast<std::int32_t>(get_longword());
    h->stored_stamp = get_longword();
    h->attribute = get_byte();
    get_ptr++; // level
    h->header_size = static_cast<std::uint16_t>(h->header_level == 2 ? held : first);

    int name_length = 0;
    if (h->header_level == 2) {
        h->unix_stamp = static_cast<std::int32_t>(h->stored_stamp);
    } else {
        checksum_ok = calc_sum(header_buffer + 2, first) == header_buffer[1];
        if (report && !checksum_ok) {
            if (before_report != nullptr && *before_report) (*before_report)();
            warning(checksum_error, "", 0);
        }
        name_length = get_byte();
    }
    h->unix_mode = 0x81B6;
    h->unix_uid = 0;
    h->unix_gid = 0;
    // A negative data size would make the walk step backwards over the
    // archive; a negative original size cannot be stored by any writer and
    // would have a decoder produce some 4 GiB from one damaged byte.
    if (h->packed_size < 0 || h->original_size < 0) header_fatal(invalid_base_header);
    return name_length;
}

// The rest of a level-0 header; true when its Unix extension completed the
// record, whose name then needs no conversion.
bool HeaderReader::read_level0_rest(EntryHeader* h, int first, int name_length) {
    const int rest = first - name_length - 22;
    if (rest < 0 && rest != -2) header_fatal(inconsistent_level0);
    std::memcpy(h->name, get_ptr, static_cast<std::size_t>(name_length));
    h->name[name_length] = '\0';
    get_ptr += name_length;
    if (rest == -2) {
        h->crc_present = 0;
        h->os_id = 0;
        return false;
    }
    h->crc_present = 1;
    h->crc = get_word();
    if (rest > 0) {
        h->os_id = get_byte();
        if (h->os_id == UNIX_OS_ID) {
            if (rest - 1 >= 11) {
                h->unix_minor = get_byte();
                h->unix_stamp = static_cast<std::int32_t>(get_longword());
                h->unix_mode = get_word();
                h->unix_uid = get_word();
                h->unix_gid = get_word();
                return true;
            }
            h->os_id = 0;
        }
    }
    return false;
}

// The rest of a level-1 or level-2 header with its extensions; returns the
// name's length, and sets `directory_length` when a directory extension
// came.
int HeaderReader::read_level12_rest(HeaderInput& input, EntryHeader* h, int first, int held,
                                    int name_length, int* directory_length) {
    std::uint16_t first_extension;
    if (h->header_level == 1) {
        // Name, CRC and OS identifier must lie before the extension size.
        if (first < name_length + 25) header_fatal(invalid_base_header);
        std::memcpy(h->name, get_ptr, static_cast<std::size_t>(name_length));
        h->name[name_length] = '\0';
        get_ptr += name_length;
        h->crc = get_word();
        h->os_id = get_byte();
        get_ptr = header_buffer + first;
        first_extension = get_word();
    } else {
        get_ptr = header_buffer + 21;
        h->crc = get_word();
        h->os_id = get_byte();
        first_extension = get_word();
    }
    h->crc_present = 1;
    const int extensions = read_extensions(input, h, held, first_extension, directory_length);
    if (h->header_level == 1 && extensions > 0) {
        // Extensions longer than the skip size would leave a negative data size.
        if (extensions > h->packed_size) header_fatal(invalid_extension);
        h->packed_size -= extensions;
        h->header_size = static_cast<std::uint16_t>(h->header_size + extensions);
    }
    return static_cast<int>(std::strlen(h->name));
}

// The name and stamp in Unix form, by the system that wrote the header, and
// the directory extension put in front of the name.
void HeaderReader::finish_name(EntryHeader* h, int name_length, int directory_length) {
    const bool level2 = h->header_level == 2;
    switch (h->os_id) {
    case MSDOS_OS_ID:
        msdos_to_unix_filename(h->name, name_length, noconvertcase);
        if (directory_length > 0)
            msdos_to_unix_filename(directory_buffer, directory_length, noconvertcase);
        break;
    case HUMAN68K_OS_ID:
        break;
    case UNIX_OS_ID:
        break;
    case MACOS_OS_ID:
        macos_to_unix_filename(h->name, name_length);
        break;
    default:
        generic_to_unix_filename(h->name, name_length, noconvertcase);
        if (directory_length > 0)
            generic_to_unix_filename(directory_buffer, directory_length, noconvertcase);
        break;
    }
    if (h->os_id != UNIX_OS_ID)
        h->unix_stamp = level2 ? static_cast<std::int32_t>(h->stored_stamp)
                               : generic_to_unix_stamp(h->stored_stamp);

    if (directory_length >= 0) {
        // Refused rather than cut, like an over-long name extension.
        if (directory_length + name_length >= FILENAME_LENGTH) header_fatal(invalid_extension);
        std::memmove(h->name + directory_length, h->name,
                     static_cast<std::size_t>(name_length) + 1);
        std::memcpy(h->name, directory_buffer, static_cast<std::size_t>(directory_length));
    }
}

} // namespace

namespace {

HeaderRead read_header_reporting(HeaderInput& input, EntryHeader* h, bool noconvertcase,
                                 bool report, const std::function<void()>* before_report) {
    std::memset(h, 0, sizeof *h);

    const int first = input.next_byte();
    if (first == EOF || first == 0) return {};
    HeaderReader reader;
    reader.noconvertcase = noconvertcase;
    reader.report = report;
    reader.before_report = before_report;
    const int held = reader.read_base_bytes(input, h, first);
    int name_length = reader.read_fixed_fields(h, first, held);
    int directory_length = -1;
    if (h->header_level == 0) {
        if (reader.read_level0_rest(h, first, name_length)) return {true, reader.checksum_ok};
    } else {
        name_length =
            reader.read_level12_rest(input, h, first, held, name_length, &directory_length);
    }
    reader.finish_name(h, name_length, directory_length);
    return {true, reader.checksum_ok};
}

} // namespace

HeaderRead read_header(std::FILE* stream, EntryHeader* h, bool noconvertcase, bool report) {
    StreamInput input(stream);
    return read_header_reporting(input, h, noconvertcase, report, nullptr);
}

HeaderRead read_header(std::span<const unsigned char> bytes, EntryHeader* h, bool noconvertcase,
                       const std::function<void()>& before_report) {
    SpanInput input(bytes);
    HeaderRead read = read_header_reporting(input, h, noconvertcase, true, &before_report);
    read.length = input.taken();
    return read;
}

int get_header(std::FILE* stream, EntryHeader* h, bool noconvertcase, bool report) {
    return read_header(stream, h, noconvertcase, report).found ? 1 : 0;
}

int get_header(std::FILE* stream, EntryHeader* h, bool noconvertcase,
               const std::function<void()>& before_report) {
    StreamInput input(stream);
    return read_header_reporting(input, h, noconvertcase, true, &before_report).found ? 1 : 0;
}

bool stopped_at_end_mark(std::FILE* stream) {
    return std::feof(stream) == 0 && std::ferror(stream) == 0;
}

} // namespace kiv
