// kiv::Reader: the archive walk of the commands (read_header, the data
// passed over or decoded) over a stream the reader owns, with every
// condition returned or thrown instead of printed.
#include <kiv/kiv.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "api/api_support.h"
#include "common/error.h"
#include "format/archive_open.h"
#include "format/header.h"

namespace kiv {

namespace {

// The data of the current entry: at most `left` bytes of the stream.
class EntryDataSource final : public ByteSource {
  public:
    EntryDataSource(std::FILE* stream, std::uint64_t left) : stream_(stream), left_(left) {}
    std::size_t read(std::span<unsigned char> into) override {
        // Capping at `left_` keeps the decoder out of the next header: with 10 bytes left and a
        // buffer of 4096, 10 are asked for. The cast is made only when `left_` is no larger than
        // the buffer, so it cannot lose bits.
        const std::size_t want =
            into.size() < left_ ? into.size() : static_cast<std::size_t>(left_);
        if (want == 0) return 0;
        const std::size_t got = std::fread(into.data(), 1, want, stream_);
        // A short fread means either an error or the end of the stream; only ferror tells them
        // apart, and the end is not thrown.
        if (got < want && std::ferror(stream_)) throw Error("file read error", errno);
        left_ -= got;
        // A cut archive: what is missing is never read, the next header
        // read finds the end.
        if (got < want) left_ = 0;
        return got;
    }
    std::uint64_t left() const { return left_; }

  private:
    std::FILE* stream_;
    std::uint64_t left_;
};

// The entry kind by the rule the extraction follows.
EntryKind kind_of(const EntryHeader& header, int method) {
    // The switch has no default, so a compiler that checks enum switches can point out a
    // HeaderKind added later. Whatever is not mapped ends as unknown.
    switch (header_kind(header, method)) {
    case HeaderKind::regular:
        return EntryKind::file;
    case HeaderKind::directory:
        return EntryKind::directory;
    case HeaderKind::symlink:
        return EntryKind::symlink;
    case HeaderKind::unknown:
        break;
    }
    return EntryKind::unknown;
}

Entry entry_of(const EntryHeader& header, bool checksum_ok, std::uint64_t offset) {
    Entry entry;
    entry.name = header.name;
    entry.method.assign(header.method, METHOD_ID_LENGTH);
    entry.method_number = method_number_of(header);
    entry.kind = kind_of(header, entry.method_number);
    if (entry.kind == EntryKind::symlink) {
        // A link's header name holds both parts around the first '|': "bin/sh|dash" has the bar at
        // 6, so the target becomes "dash" and the name "bin/sh". The target must be copied out
        // before the resize cuts it off. Without a bar the name stays whole and the target empty.
        const std::size_t bar = entry.name.find('|');
        if (bar != std::string::npos) {
            entry.link_target = entry.name.substr(bar + 1);
            entry.name.resize(bar);
        }
    }
    entry.header_level = header.header_level;
    // Header sizes are signed 32-bit; going through uint32 makes a value with the top bit set a
    // size of 2 GiB or more instead of a negative number.
    entry.size = static_cast<std::uint32_t>(header.original_size);
    entry.packed_size = static_cast<std::uint32_t>(header.packed_size);
    entry.crc = header.crc;
    entry.crc_present = header.crc_present != 0;
    entry.time = header.unix_stamp;
    entry.mode = header.unix_mode;
    entry.uid = header.unix_uid;
    entry.gid = header.unix_gid;
    entry.os_id = header.os_id;
    entry.attribute = header.attribute;
    entry.header_checksum_ok = checksum_ok;
    entry.offset = offset;
    return entry;
}

// Callers of the library see only its own exception type; the subject and the saved errno are
// carried over from the internal one.
[[noreturn]] void throw_format_error(const FatalError& fatal) {
    throw FormatError(fatal.subject, fatal.saved_errno);
}

} // namespace

struct Reader::State {
    State(OwnedStream owned, ReaderOptions reader_options, bool can_seek)
        : stream(std::move(owned)), options(reader_options), seekable(can_seek) {
        // Runs in the constructor's body, after the member initializers, because start() may set
        // `position`, which its initializer would otherwise put back to 0.
        start();
    }

    OwnedStream stream;
    ReaderOptions options;
    bool seekable = true;
    bool failed = false; // a damaged header ended the walk
    bool have_entry = false;
    bool data_read = false;
    // Set from the packed size by next(), lowered by read_to() to what the decoder left, and
    // brought to 0 by pass_data(). The stream stands at the next header only when this is 0.
    std::uint64_t data_left = 0; // of the current entry, not yet read
    std::uint64_t position = 0;  // of the stream, from the start of the input
    EntryHeader header{};
    Entry entry;

    void start() {
        if (!stream || !options.self_extracting) return;
        if (skip_msdos_sfx1_code(stream.get()) != 0) {
            // The program code in front of the archive counts in the entries' offsets, so the walk
            // starts from where the skip stopped. If ftell fails, the count starts at 0.
            const long at = std::ftell(stream.get());
            position = at > 0 ? static_cast<std::uint64_t>(at) : 0;
        }
    }

    // Moves the stream past whatever is unread of the current entry; next() calls it before
    // reading a header. It does nothing when the data were used up.
    void pass_data() {
        if (data_left == 0) return;
        // A memory stream cannot seek past its end, where a file can: the
        // data of a cut archive are then read to the end, which is no
        // failure (the next header read finds the end).
        const auto length = static_cast<std::uint32_t>(data_left);
        const SystemResult<> skipped = skip_entry_data(stream.get(), length, seekable);
        if (!skipped.value && !skip_entry_data(stream.get(), length, false).value)
            throw Error("file read error", skipped.error);
        position += data_left;
        data_left = 0;
    }
};

Reader::Reader(const std::string& path, ReaderOptions options) {
    OwnedStream stream(std::fopen(path.c_str(), "rb"));
    if (!stream) throw Error(path, errno);
    // A directory opens, and would read as an empty archive.
    struct stat status {};
    if (fstat(fileno(stream.get()), &status) == 0 && S_ISDIR(status.st_mode))
        throw Error(path, EISDIR);
    // A file recognised as self-extracting turns the option on even if the caller left it off;
    // State then skips the program code.
    if (archive_is_msdos_sfx1(path.c_str()) != 0) options.self_extracting = true;
    state_ = std::make_unique<State>(std::move(stream), options, true);
}

Reader::Reader(int fd, ReaderOptions options) {
    // The stream gets a duplicate, so closing it leaves the caller's descriptor open. Both share
    // one file offset, however, so reading here moves the caller's position too.
    const int own = dup(fd);
    if (own < 0) throw Error("kiv::Reader: descriptor", errno);
    OwnedStream stream(fdopen(own, "rb"));
    if (!stream) {
        // Saved first, since close() may change errno. The duplicate is closed by hand because no
        // stream took it over.
        const int reason = errno;
        close(own);
        throw Error("kiv::Reader: descriptor", reason);
    }
    // Asking for the current offset moves nothing and fails on a pipe; entry data are then passed
    // by reading, and no self-extracting code is looked for.
    const bool seekable = lseek(own, 0, SEEK_CUR) >= 0;
    if (!seekable) options.self_extracting = false;
    state_ = std::make_unique<State>(std::move(stream), options, seekable);
}

Reader::Reader(std::span<const unsigned char> archive, ReaderOptions options) {
    OwnedStream stream;
    // An empty span leaves the stream null, which next() reports as the end of the archive.
    // Otherwise fmemopen reads the caller's bytes in place, so they must outlive the Reader.
    if (!archive.empty()) {
        // Opened for reading only: the bytes are never written.
        stream.reset(fmemopen(const_cast<unsigned char*>(archive.data()), archive.size(), "r"));
        if (!stream) throw Error("kiv::Reader: memory stream", errno);
    }
    state_ = std::make_unique<State>(std::move(stream), options, true);
}

// The moves and the destructor are defined here, where State is a complete type. A Reader that was
// moved from has no state and may only be assigned to or destroyed.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

// Advances in a fixed order: pass the rest of the old entry's data, read a header, then publish
// the new entry. Once the end is found the stream is closed, and each later call returns false.
// After a damaged header, later calls throw std::logic_error instead.
bool Reader::next() {
    State& s = *state_;
    if (s.failed) throw std::logic_error("kiv::Reader: the archive could not be read further");
    if (!s.stream) return false;
    if (s.have_entry) s.pass_data();
    // Cleared before the header is read, so that entry() throws after the end or a damaged header
    // instead of returning the previous entry.
    s.have_entry = false;
    const std::uint64_t offset = s.position;
    HeaderRead read;
    try {
        read = read_header(s.stream.get(), &s.header, s.options.keep_case);
    } catch (const FatalError& fatal) {
        s.failed = true;
        throw_format_error(fatal);
    }
    if (!read.found) {
        s.stream.reset();
        return false;
    }
    // Taking the packed size from the entry's length leaves the header's own length. With an
    // offset of 1000, an entry of 540 and 500 packed bytes, the data begin at 1040.
    const std::int64_t header_length = entry_length(s.header) - s.header.packed_size;
    s.position = offset + static_cast<std::uint64_t>(header_length);
    s.entry = entry_of(s.header, read.checksum_ok, offset);
    s.data_left = s.entry.packed_size;
    s.data_read = false;
    s.have_entry = true;
    return true;
}

const Entry& Reader::entry() const {
    if (!state_->have_entry) throw std::logic_error("kiv::Reader: no current entry");
    return state_->entry;
}

// Decodes the current entry into `sink` and reports what was found; a wrong CRC is returned in the
// result, not thrown. Entries other than files give a default DataCheck without touching the
// stream.
DataCheck Reader::read_to(const Sink& sink) {
    State& s = *state_;
    const Entry& current = entry();
    if (s.data_read) throw std::logic_error("kiv::Reader: the entry's data were read already");
    // Set before anything can return or throw, so the data of an entry are asked for once at most,
    // also when it is a directory or of an unknown method.
    s.data_read = true;
    DataCheck check;
    if (current.kind != EntryKind::file) return check;
    if (current.method_number < 0 || !can_decompress(current.method_number))
        throw DataError("Unknown method skiped ... " + current.name);
    EntryDataSource source(s.stream.get(), s.data_left);
    CrcSink out(sink);
    check.bad_tables =
        decode_entry_data(current.method_number, source, current.packed_size, out, current.size);
    // The decoder need not use all packed bytes. With 100 to read and 30 left over, the position
    // moves by 70 and pass_data() takes the other 30 at the next call of next().
    s.position += s.data_left - source.left();
    s.data_left = source.left();
    check.size = out.size();
    check.crc = out.crc();
    // An entry whose header carries no CRC counts as correct, there being nothing to compare with.
    check.crc_ok = !current.crc_present || check.crc == current.crc;
    return check;
}

std::vector<unsigned char> Reader::read() {
    std::vector<unsigned char> data;
    const Sink collect = [&data](std::span<const unsigned char> bytes) {
        data.insert(data.end(), bytes.begin(), bytes.end());
    };
    const DataCheck check = read_to(collect);
    // Unlike read_to(), a wrong CRC is thrown here, and the bytes collected so far are lost with
    // it.
    if (!check.crc_ok) throw DataError("CRC error " + entry().name);
    return data;
}

namespace {

int walk(Reader& reader, const std::function<bool(const Entry&)>& visit) {
    int visited = 0;
    while (reader.next()) {
        // Counted before the visit, so the entry at which the visitor stops is included: stopping
        // at the second of three returns 2.
        ++visited;
        if (!visit(reader.entry())) break;
    }
    return visited;
}

} // namespace

int walk_headers(const std::string& path, const std::function<bool(const Entry&)>& visit) {
    Reader reader(path);
    return walk(reader, visit);
}

int walk_headers(std::span<const unsigned char> archive,
                 const std::function<bool(const Entry&)>& visit) {
    Reader reader(archive);
    return walk(reader, visit);
}

} // namespace kiv
