// The header writer: the EntryHeader of a file being added, and its header
// bytes at level 0, 1 or 2, generic or with the Unix fields.
//
// Every header is built in one cleared buffer and written with one fwrite, so
// each byte the writer does not set is 0 (the final next-size word among
// them) and a header rewritten in place after the data are coded has the
// same length as the provisional one: nothing that decides the length (the
// name, the level, generic_format) changes between the two writes.
#include "format/header_write.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/crc.h"
#include "common/messages.h"
#include "common/settings.h"

namespace kiv {

namespace {

struct SplitName;

// One header being built: the bytes, cleared at the start, and the cursor
// into them. Written only through the put_ members.
struct HeaderBuilder {
    std::array<unsigned char, HEADER_BUFFER_SIZE> header_buffer{};
    unsigned char* get_ptr = header_buffer.data() + 2;

    HeaderBuilder() = default;
    HeaderBuilder(const HeaderBuilder&) = delete;
    HeaderBuilder& operator=(const HeaderBuilder&) = delete;

    void put_byte(unsigned char c);
    void put_bytes(const char* p, int n);
    // Little-endian stores at the cursor; they advance it.
    void put_word(std::uint16_t v);
    void put_longword(std::uint32_t v);
    std::size_t buffer_offset() const;
    std::size_t put_level0_rest(EntryHeader* header, const SplitName& split, int generic);
    std::size_t put_level12_rest(EntryHeader* header, const SplitName& split, int level,
                                 int generic);
};

constexpr unsigned char DELIM = 0xFF;

// Extension types kiv writes.
constexpr unsigned char EXT_HEADER_CRC = 0x00;
constexpr unsigned char EXT_FILENAME = 0x01;
constexpr unsigned char EXT_DIRECTORY = 0x02;
constexpr unsigned char EXT_UNIX_MODE = 0x50;
constexpr unsigned char EXT_UNIX_GID_UID = 0x51;
constexpr unsigned char EXT_UNIX_TIME = 0x54;

// The largest value of the one-byte size at offset 0 of levels 0 and 1.
constexpr int MAX_BASE_SIZE = 255;

void HeaderBuilder::put_byte(unsigned char c) {
    *get_ptr++ = c;
}

void HeaderBuilder::put_bytes(const char* p, int n) {
    std::memcpy(get_ptr, p, static_cast<std::size_t>(n));
    get_ptr += n;
}

std::size_t HeaderBuilder::buffer_offset() const {
    return static_cast<std::size_t>(get_ptr - header_buffer.data());
}

// The name split as write_header stores it: after convdelim, the directory
// part is everything up to and including the last 0xFF, the file part the
// rest. Both point into the caller's name.
struct SplitName {
    const char* directory;
    int directory_length;
    const char* file;
    int file_length;
};

SplitName split_name(const char* name) {
    const char* last = std::strrchr(name, static_cast<char>(DELIM));
    const int length = static_cast<int>(std::strlen(name));
    if (last == nullptr) return {name, 0, name, length};
    const int directory_length = static_cast<int>(last - name) + 1;
    return {name, directory_length, last + 1, length - directory_length};
}

// Header lengths by the rules of write_header, for a file part of n bytes
// and a directory part of d bytes (d is not stored in generic headers).
int base_size_field(int level, int generic, int n) {
    if (level == 0) return generic ? n + 22 : n + 34;
    return n + 25; // level 1: up to and including the first extension size
}

int level2_length(int generic, int n, int d) {
    if (generic) return n + 34;
    return n + 46 + (d > 0 ? d + 3 : 0);
}

bool split_fits(int level, int generic, const SplitName& split) {
    const int n = split.file_length;
    const int d = split.directory_length;
    if (n + d > FILENAME_LENGTH - 1) return false;
    if (level == 2) return level2_length(generic, n, d) + 1 <= HEADER_BUFFER_SIZE;
    return base_size_field(level, generic, n) <= MAX_BASE_SIZE;
}

void HeaderBuilder::put_word(std::uint16_t v) {
    put_byte(static_cast<unsigned char>(v & 0xFF));
    put_byte(static_cast<unsigned char>(v >> 8));
}

void HeaderBuilder::put_longword(std::uint32_t v) {
    put_byte(static_cast<unsigned char>(v & 0xFF));
    put_byte(static_cast<unsigned char>((v >> 8) & 0xFF));
    put_byte(static_cast<unsigned char>((v >> 16) & 0xFF));
    put_byte(static_cast<unsigned char>(v >> 24));
}

} // namespace

void unix_to_generic_filename(char* name, int len) {
    for (int i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/')
            name[i] = '\\';
        else if (c >= 'a' && c <= 'z')
            name[i] = static_cast<char>(c - 'a' + 'A');
    }
}

std::uint32_t unix_to_generic_stamp(std::time_t t) {
    // localtime_r: two writers on two threads share no conversion buffer.
    struct tm local_time {};
    const struct tm* local = localtime_r(&t, &local_time);
    if (local == nullptr) return 0;
    // Unsigned arithmetic: a year before 1980 gives a negative field, which
    // is written as computed (wrapped into the top bits).
    const auto field = [](int value, int shift) {
        return static_cast<std::uint32_t>(value) << shift;
    };
    return field(local->tm_year - 80, 25) + field(local->tm_mon + 1, 21) +
           field(local->tm_mday, 16) + field(local->tm_hour, 11) + field(local->tm_min, 5) +
           static_cast<std::uint32_t>(local->tm_sec / 2);
}

void init_header_fields(const EntryFields& fields, EntryHeader* header) {
    const int compress_method = fields.method;
    const std::string_view path = fields.path;
    const std::size_t path_length = path.size();
    const auto name_too_long = [&] { fatal_error(std::string(path).c_str(), ENAMETOOLONG); };
    if (path_length > static_cast<std::size_t>(FILENAME_LENGTH - 1)) name_too_long();

    if (compress_method == 5)
        std::memcpy(header->method, methods[QZ5_METHOD_NUM].identifier.data(), METHOD_ID_LENGTH);
    else if (compress_method == 0)
        std::memcpy(header->method, methods[QZ0_METHOD_NUM].identifier.data(), METHOD_ID_LENGTH);
    else
        std::memcpy(header->method, methods[QZ1_METHOD_NUM].identifier.data(), METHOD_ID_LENGTH);

    header->packed_size = 0;
    header->original_size = static_cast<std::int32_t>(fields.size);
    header->stored_stamp = unix_to_generic_stamp(fields.mtime);
    header->attribute = 0x20;
    header->header_level = static_cast<std::uint8_t>(fields.header_level);
    std::memcpy(header->name, path.data(), path_length);
    header->name[path_length] = '\0';
    header->crc = 0;
    header->os_id = UNIX_OS_ID;
    header->unix_stamp = fields.mtime;
    header->unix_mode = fields.mode;
    header->unix_uid = fields.uid;
    header->unix_gid = fields.gid;

    std::size_t converted_length = path_length;
    const std::uint16_t file_type = header->unix_mode & UNIX_FILE_TYPEMASK;
    if (file_type == UNIX_FILE_DIRECTORY) {
        std::memcpy(header->method, methods[QZD_METHOD_NUM].identifier.data(), METHOD_ID_LENGTH);
        header->original_size = 0;
        header->attribute = 0x10;
        if (path_length > 0 && path[path_length - 1] != '/') {
            if (path_length + 1 > static_cast<std::size_t>(FILENAME_LENGTH - 1)) name_too_long();
            header->name[path_length] = '/';
            header->name[path_length + 1] = '\0';
            converted_length++;
        }
    } else if (file_type == UNIX_FILE_SYMLINK) {
        std::memcpy(header->method, methods[QZD_METHOD_NUM].identifier.data(), METHOD_ID_LENGTH);
        header->original_size = 0;
        header->attribute = 0x10;
        const std::string_view target = fields.link_target;
        if (path_length + 1 + target.size() > static_cast<std::size_t>(FILENAME_LENGTH - 1))
            name_too_long();
        header->name[path_length] = '|';
        std::memcpy(header->name + path_length + 1, target.data(), target.size());
        header->name[path_length + 1 + target.size()] = '\0';
    }

    if (fields.generic) unix_to_generic_filename(header->name, static_cast<int>(converted_length));
}

void init_header(const char* path, const struct stat* status, EntryHeader* header,
                 const Settings& settings, const std::string* link_target) {
    EntryFields fields;
    fields.path = path;
    fields.mode = static_cast<std::uint16_t>(status->st_mode);
    fields.size = status->st_size;
    fields.mtime = status->st_mtime;
    fields.uid = static_cast<std::uint16_t>(status->st_uid);
    fields.gid = static_cast<std::uint16_t>(status->st_gid);
    fields.method = settings.compress_method;
    fields.header_level = settings.header_level;
    fields.generic = settings.generic_format;
    // The target is read into a buffer larger than a name can be, so that
    // a target too long for the record is refused, never cut.
    std::array<char, HEADER_BUFFER_SIZE> target{};
    if (link_target != nullptr) {
        fields.link_target = *link_target;
    } else if (S_ISLNK(status->st_mode) &&
               std::strlen(path) <= static_cast<std::size_t>(FILENAME_LENGTH - 1)) {
        const ssize_t target_length = readlink(path, target.data(), target.size() - 1);
        if (target_length < 0) fatal_error(path, errno);
        fields.link_target =
            std::string_view(target.data(), static_cast<std::size_t>(target_length));
    }
    init_header_fields(fields, header);
}

bool header_name_fits(const char* entry_name, int level, bool generic) {
    std::array<char, FILENAME_LENGTH> name{};
    const std::size_t length = strnlen(entry_name, FILENAME_LENGTH);
    if (length > static_cast<std::size_t>(FILENAME_LENGTH - 1)) return false;
    std::memcpy(name.data(), entry_name, length);
    convdelim(name.data(), static_cast<char>(DELIM));
    return split_fits(level, generic ? 1 : 0, split_name(name.data()));
}

namespace {

// The rest of a level-0 header after its level byte; returns its length.
std::size_t HeaderBuilder::put_level0_rest(EntryHeader* header, const SplitName& split,
                                           int generic) {
    const int n = split.file_length;
    put_byte(static_cast<unsigned char>(n));
    put_bytes(split.file, n);
    put_word(header->crc);
    if (!generic) {
        put_byte(UNIX_OS_ID);
        put_byte(0); // minor version
        put_longword(static_cast<std::uint32_t>(header->unix_stamp));
        put_word(header->unix_mode);
        put_word(header->unix_uid);
        put_word(header->unix_gid);
    }
    const int size = base_size_field(0, generic, n);
    header_buffer[0] = static_cast<unsigned char>(size);
    header_buffer[1] = static_cast<unsigned char>(calc_sum(header_buffer.data() + 2, size));
    return static_cast<std::size_t>(size) + 2;
}

// The rest of a level-1 or level-2 header after its level byte, with the
// extensions; returns its length. At level 1 `packed_size` grows by the
// extensions.
std::size_t HeaderBuilder::put_level12_rest(EntryHeader* header, const SplitName& split, int level,
                                            int generic) {
    const int n = split.file_length;
    if (level == 1) {
        put_byte(static_cast<unsigned char>(n));
        put_bytes(split.file, n);
    }
    put_word(header->crc);
    put_byte(generic ? GENERIC_OS_ID : UNIX_OS_ID);

    // `size_word` is the next-size word that the following extension's
    // size goes into; the last one stays 0 from the clearing.
    unsigned char* size_word = get_ptr;
    get_ptr += 2;
    const auto extension = [&](unsigned char type, int size) {
        size_word[0] = static_cast<unsigned char>(size & 0xFF);
        size_word[1] = static_cast<unsigned char>((size >> 8) & 0xFF);
        put_byte(type);
    };
    const auto end_extension = [&]() {
        size_word = get_ptr;
        get_ptr += 2;
    };
    const unsigned char* first_extension = get_ptr;

    unsigned char* crc_field = nullptr;
    if (level == 2) {
        const int total = level2_length(generic, n, split.directory_length);
        // A length that is a multiple of 256 would start the header with
        // a byte 0, which reads as the end mark: pad the CRC extension.
        const bool pad = total % 256 == 0;
        extension(EXT_HEADER_CRC, pad ? 6 : 5);
        crc_field = get_ptr;
        get_ptr += pad ? 3 : 2;
        end_extension();
    }
    if (!generic) {
        extension(EXT_UNIX_MODE, 5);
        put_word(header->unix_mode);
        end_extension();
        extension(EXT_UNIX_GID_UID, 7);
        put_word(header->unix_gid);
        put_word(header->unix_uid);
        end_extension();
        if (split.directory_length > 0) {
            extension(EXT_DIRECTORY, split.directory_length + 3);
            put_bytes(split.directory, split.directory_length);
            end_extension();
        }
        if (level == 1) {
            extension(EXT_UNIX_TIME, 7);
            put_longword(static_cast<std::uint32_t>(header->unix_stamp));
            end_extension();
        }
    }
    if (level == 2) {
        extension(EXT_FILENAME, n + 3);
        put_bytes(split.file, n);
        end_extension();
    }
    // The cursor stands past the last next-size word, which stays 0.
    const std::size_t length = buffer_offset();

    if (level == 1) {
        const int size = base_size_field(1, generic, n);
        const auto extensions_length = static_cast<std::int32_t>(
            length - static_cast<std::size_t>(first_extension - header_buffer.data()));
        header->packed_size += extensions_length;
        get_ptr = header_buffer.data() + 7;
        put_longword(static_cast<std::uint32_t>(header->packed_size));
        header_buffer[0] = static_cast<unsigned char>(size);
        header_buffer[1] = static_cast<unsigned char>(calc_sum(header_buffer.data() + 2, size));
    } else {
        get_ptr = header_buffer.data();
        put_word(static_cast<std::uint16_t>(length));
        const std::uint16_t header_crc = calc_header_crc(header_buffer.data(), length);
        crc_field[0] = static_cast<unsigned char>(header_crc & 0xFF);
        crc_field[1] = static_cast<unsigned char>(header_crc >> 8);
    }
    return length;
}

} // namespace

std::vector<unsigned char> header_bytes(EntryHeader* header, bool generic_format) {
    const int level = header->header_level;
    const int generic = generic_format ? 1 : 0;

    HeaderBuilder builder;

    convdelim(header->name, static_cast<char>(DELIM));
    const SplitName split = split_name(header->name);
    if (!split_fits(level, generic, split)) {
        convdelim(header->name, '/');
        fatal_error(header->name, ENAMETOOLONG);
    }

    builder.put_bytes(header->method, METHOD_ID_LENGTH);
    builder.put_longword(static_cast<std::uint32_t>(header->packed_size));
    builder.put_longword(static_cast<std::uint32_t>(header->original_size));
    builder.put_longword(level == 2 ? static_cast<std::uint32_t>(header->unix_stamp)
                                    : header->stored_stamp);
    builder.put_byte(level == 0 ? header->attribute : 0x20);
    builder.put_byte(static_cast<unsigned char>(level));

    const std::size_t length = level == 0 ? builder.put_level0_rest(header, split, generic)
                                          : builder.put_level12_rest(header, split, level, generic);
    convdelim(header->name, '/');
    return {builder.header_buffer.begin(),
            builder.header_buffer.begin() + static_cast<std::ptrdiff_t>(length)};
}

void write_header(std::FILE* stream, EntryHeader* header, bool generic_format) {
    const std::vector<unsigned char> bytes = header_bytes(header, generic_format);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        fatal_error("Cannot write to temporary file", errno);
}

} // namespace kiv
