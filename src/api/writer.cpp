// kiv::Writer: the entries `kiv a` writes, made by the same header writer
// and encoder. An entry's data are packed before its header is written, so
// the header goes out once with its final method, sizes and CRC, the bytes
// that the command writes by rewriting its provisional header in place.
#include <kiv/kiv.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "api/api_support.h"
#include "codec/encoder.h"
#include "common/error.h"
#include "format/header.h"
#include "format/header_write.h"
#include "format/methods.h"

namespace kiv {

namespace {

// Where the archive's bytes go: a descriptor (owned or not) or a sink.
class ArchiveOutput {
  public:
    // `owned` decides who closes: with false, neither close() nor the destructor touches the
    // descriptor.
    ArchiveOutput(int fd, bool owned) : fd_(fd), owned_(owned) {}
    explicit ArchiveOutput(Sink sink) : sink_(std::move(sink)) {}
    // A copy would close the same descriptor a second time.
    ArchiveOutput(const ArchiveOutput&) = delete;
    ArchiveOutput& operator=(const ArchiveOutput&) = delete;
    ~ArchiveOutput() {
        // The last resort for a Writer that was not finished. A destructor cannot report a failed
        // close, which is why finish() calls close() itself.
        if (owned_ && fd_ >= 0) ::close(fd_);
    }

    void write(std::span<const unsigned char> bytes) {
        if (sink_) {
            sink_(bytes);
            return;
        }
        // A descriptor may take only part of the bytes: if 60 of 100 are written, the loop goes on
        // with the other 40. An interrupted call is repeated.
        while (!bytes.empty()) {
            const ssize_t done = ::write(fd_, bytes.data(), bytes.size());
            if (done < 0 && errno == EINTR) continue;
            // Writing 0 bytes sets no errno and would keep the loop from advancing, so it is
            // reported as EIO.
            if (done <= 0) throw Error("Cannot write to archive", done < 0 ? errno : EIO);
            bytes = bytes.subspan(static_cast<std::size_t>(done));
        }
    }

    void close() {
        if (!owned_ || fd_ < 0) return;
        const int fd = fd_;
        // Forgotten before the close, so that the destructor does not close the number again even
        // when this close fails.
        fd_ = -1;
        if (::close(fd) != 0) throw Error("Cannot write to archive", errno);
    }

  private:
    int fd_ = -1;
    bool owned_ = false;
    Sink sink_;
};

// Throws for options that no entry could be written with. The constructors and set_options() all
// pass through it, so the methods below can rely on a level of 0 to 2 and a method that is stored
// or has an encoder.
void check_options(const WriterOptions& options) {
    if (options.header_level < 0 || options.header_level > 2)
        throw std::invalid_argument("kiv::Writer: header level " +
                                    std::to_string(options.header_level) + " (0, 1 or 2)");
    if (!can_compress(options.method))
        throw std::invalid_argument("kiv::Writer: method " + std::to_string(options.method) +
                                    " cannot be written (0, 1, 5, 6 or 7)");
}

} // namespace

struct Writer::State {
    State(std::unique_ptr<ArchiveOutput> out, WriterOptions writer_options)
        : output(std::move(out)), options(writer_options) {
        check_options(options);
    }

    std::unique_ptr<ArchiveOutput> output;
    WriterOptions options;
    bool finished = false;
    // One encoder per method, made when first needed and kept for the
    // entries after it, as a run of `kiv a` keeps its encoder.
    std::map<int, Encoder> encoders;

    Encoder& encoder_for(int method) {
        auto found = encoders.find(method);
        // try_emplace takes the method twice, as the key and as the Encoder's constructor
        // argument, and builds the encoder inside the map. References into a std::map stay valid
        // when other methods are added.
        if (found == encoders.end()) found = encoders.try_emplace(method, method).first;
        return found->second;
    }

    void check_open() const {
        if (finished) throw std::logic_error("kiv::Writer: the archive is finished");
    }

    // Builds the header from the current options and the caller's attributes. Its method and sizes
    // are provisional for a file with data: add_data() replaces them before the header is written.
    EntryHeader header_for(std::string_view name, std::uint16_t type, std::int64_t size,
                           std::string_view target, const EntryAttributes& attributes) const {
        if (name.empty()) throw std::invalid_argument("kiv::Writer: an entry needs a name");
        EntryFields fields;
        fields.path = name;
        fields.link_target = target;
        // The mask keeps permission bits only, so the file type comes from `type` alone: 0100644
        // passed as permissions contributes just 0644.
        fields.mode = static_cast<std::uint16_t>(type | (attributes.permissions & 07777));
        fields.size = size;
        fields.mtime = static_cast<std::time_t>(attributes.time);
        fields.uid = attributes.uid;
        fields.gid = attributes.gid;
        fields.method = options.method;
        fields.header_level = options.header_level;
        fields.generic = options.generic;
        EntryHeader header{};
        init_header_fields(fields, &header);
        return header;
    }

    void put_header(EntryHeader& header) {
        const std::vector<unsigned char> bytes = header_bytes(&header, options.generic);
        output->write(bytes);
    }

    // Packs `data` as add_one does: kept packed only when smaller and not
    // cut at the cap, stored otherwise.
    void add_data(EntryHeader& header, std::span<const unsigned char> data) {
        // Nothing to pack: the header goes out as header_for() made it, without running an encoder
        // or writing any data.
        if (data.empty()) {
            put_header(header);
            return;
        }
        const int method = options.method;
        std::vector<unsigned char> packed;
        std::uint16_t crc = 0;
        bool kept = false;
        if (method != QZ0_METHOD_NUM) {
            SpanSource plain(data);
            CrcSource in(plain);
            VectorSink out;
            const EncodeResult result =
                encoder_for(method).encode(in, out, static_cast<std::uint32_t>(data.size()));
            // A tie is stored: 500 bytes coded into 500 save nothing. Sizes, CRC and data are
            // taken from the encoder's run together, so they describe the same bytes.
            if (result.coded_size < result.plain_size && !result.unpackable) {
                kept = true;
                crc = in.crc();
                packed = out.bytes();
                header.original_size = static_cast<std::int32_t>(result.plain_size);
                header.packed_size = static_cast<std::int32_t>(result.coded_size);
                // Copies exactly the identifier's fixed length, without a terminating NUL.
                std::memcpy(header.method,
                            methods[static_cast<std::size_t>(method)].identifier.data(),
                            METHOD_ID_LENGTH);
            }
        }
        if (!kept) {
            // Computed over the whole of `data` instead of taken from the encoder's source, so it
            // does not depend on whether an encoder ran or how much it read.
            crc = update_crc(0, data.data(), data.size());
            header.original_size = header.packed_size = static_cast<std::int32_t>(data.size());
            // The header was made for the method in the options; data stored after all must say
            // so, or a reader would try to decode plain bytes.
            std::memcpy(header.method, methods[QZ0_METHOD_NUM].identifier.data(),
                        METHOD_ID_LENGTH);
        }
        header.crc = crc;
        put_header(header);
        // The explicit span gives both arms one type, so that neither vector nor data is copied.
        output->write(kept ? std::span<const unsigned char>(packed) : data);
    }
};

Writer::Writer(const std::string& path, WriterOptions options) {
    // State checks the options as well, but that would be too late here: O_TRUNC empties an
    // existing file on opening, and bad options must not cost the caller the old archive.
    check_options(options);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(path, errno);
    state_ = std::make_unique<State>(std::make_unique<ArchiveOutput>(fd, true), options);
}

// The descriptor stays the caller's to close, also after finish().
Writer::Writer(int fd, WriterOptions options)
    : state_(std::make_unique<State>(std::make_unique<ArchiveOutput>(fd, false), options)) {}

Writer::Writer(Sink sink, WriterOptions options)
    : state_(std::make_unique<State>(std::make_unique<ArchiveOutput>(std::move(sink)), options)) {}

Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

void Writer::set_options(WriterOptions options) {
    // Checked before the assignment, so a refused set leaves the former options in force. New
    // options apply to entries added from now on, and encoders already made are kept.
    check_options(options);
    state_->options = options;
}

void Writer::add_file(std::string_view name, std::span<const unsigned char> data,
                      const EntryAttributes& attributes) {
    State& s = *state_;
    s.check_open();
    // Header sizes are signed 32-bit: `kiv a` refuses such files too.
    if (data.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::invalid_argument("File too large for an archive (2 GiB or more), not added: " +
                                    std::string(name));
    EntryHeader header = s.header_for(name, UNIX_FILE_REGULAR,
                                      static_cast<std::int64_t>(data.size()), {}, attributes);
    s.add_data(header, data);
}

// Gathers the whole source in memory, since the header in front of the data needs the size and the
// CRC. A return of 0 is the only sign of the end; a short block is not.
void Writer::add_file(std::string_view name, const Source& data,
                      const EntryAttributes& attributes) {
    std::vector<unsigned char> bytes;
    std::size_t filled = 0;
    for (;;) {
        // Offers 64 KiB behind the bytes already filled. After a block of 1000, the buffer becomes
        // 66536 long and the next block starts at 1000, over the unused tail; the last resize cuts
        // what was never filled.
        bytes.resize(filled + 65536);
        const std::size_t got = data(std::span(bytes.data() + filled, 65536));
        filled += got;
        if (got == 0) break;
    }
    bytes.resize(filled);
    add_file(name, bytes, attributes);
}

void Writer::add_file(std::string_view name, std::istream& data,
                      const EntryAttributes& attributes) {
    add_file(
        name,
        [&data](std::span<unsigned char> into) {
            data.read(reinterpret_cast<char*>(into.data()),
                      static_cast<std::streamsize>(into.size()));
            if (data.bad()) throw Error("file read error", EIO);
            // At the end of the stream the last block is short and the call after it yields 0,
            // which ends the loop: 70000 bytes come as 65536, 4464 and 0. Only bad() is an error,
            // as reaching the end sets the fail bit too.
            return static_cast<std::size_t>(data.gcount());
        },
        attributes);
}

void Writer::add_directory(std::string_view name, const EntryAttributes& attributes) {
    State& s = *state_;
    s.check_open();
    // `kiv g` leaves directories and links out.
    if (s.options.generic) return;
    EntryHeader header = s.header_for(name, UNIX_FILE_DIRECTORY, 0, {}, attributes);
    s.put_header(header);
}

void Writer::add_symlink(std::string_view name, std::string_view target,
                         const EntryAttributes& attributes) {
    State& s = *state_;
    s.check_open();
    if (s.options.generic) return;
    // The target travels in the header, so the entry has size 0 and no data follow.
    EntryHeader header = s.header_for(name, UNIX_FILE_SYMLINK, 0, target, attributes);
    s.put_header(header);
}

void Writer::finish() {
    State& s = *state_;
    s.check_open();
    // Set before the writes, so a finish() that failed cannot be repeated and put a second end
    // mark behind a partly written one; later add calls are refused too.
    s.finished = true;
    const unsigned char end_mark = 0;
    s.output->write(std::span(&end_mark, 1));
    // Closes an owned descriptor here so that an error reported only at closing reaches the
    // caller; for a borrowed descriptor or a sink it does nothing.
    s.output->close();
}

} // namespace kiv
