// The CRC-checked transfer of entry data between a file and a coder: the
// running CRC-16, text conversion (CR LF, Ctrl-Z, EUC-JP <-> Shift_JIS) and
// the count of bytes that a progress observer follows. One transfer per
// entry; fatal conditions are thrown as FatalError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "codec/byte_stream.h"

namespace kiv {

// How text is converted: `text` between the Unix form and the archive's
// MS-DOS form, `euc` also between EUC-JP and Shift_JIS.
struct TextConversion {
    bool text = false;
    bool euc = false;
};

// Follows a transfer: told, once per block, how many bytes have passed.
class ProgressObserver {
  public:
    virtual ~ProgressObserver() = default;
    virtual void advance(std::int32_t transferred) = 0;
};

// Modes of copyfile.
enum : int {
    COPY_ARCHIVE_BYTES = 0, // unchanged, no CRC: entries carried over, the finished archive
    COPY_STORE_BINARY = 1,  // binary copy with CRC (storing without text conversion)
    COPY_EXTRACT = 2,       // CRC, text conversion on output
    COPY_STORE_TEXT = 3,    // CRC, text conversion on input
};

class Transfer {
  public:
    explicit Transfer(TextConversion conversion = {}, ProgressObserver* progress = nullptr);

    // The CRC of the bytes passed so far, in their archive form.
    std::uint16_t crc() const { return crc_; }
    // Bytes the text conversion added on reading (a CR before each LF).
    std::uint32_t added_bytes() const { return added_; }

    std::uint16_t calccrc(const unsigned char* p, unsigned n);
    int fread_crc(unsigned char* p, int n, std::FILE* fp);
    // Writes nothing when `fp` is null (test mode): the bytes are only
    // checked.
    void fwrite_crc(const unsigned char* p, int n, std::FILE* fp);

    void init_code_cache();
    int fread_txt(unsigned char* p, int n, std::FILE* fp);
    int fwrite_txt(const unsigned char* p, int n, std::FILE* fp);

    // The stored copy, the one for every use: `size` bytes of `in` (all of
    // it when converting text on reading) to `out` (nowhere when null);
    // returns the bytes copied. The CRC starts at 0. Data that end before
    // `size` end the command with "file read error", a failed write with
    // "file write error".
    std::int32_t copy(ByteSource& in, ByteSink* out, std::int32_t size, int mode);
    // The same between streams.
    std::int32_t copyfile(std::FILE* f1, std::FILE* f2, std::int32_t size, int mode);

    // Bytes passed, modulo 2^32.
    std::int32_t reading_size = 0;
    // One-byte holds of the two text conversions; -1 when empty.
    int putc_euc_cache = -1;
    int getc_euc_cache = -1;

  private:
    // The text conversion of reading, one byte at a time from `next`.
    template <class Next> int read_text(unsigned char* p, int n, Next&& next);
    // The Unix form of `n` archive bytes into `to` (room for 2 n bytes);
    // returns the bytes made.
    std::size_t unix_form(const unsigned char* p, int n, unsigned char* to);

    TextConversion conversion_;
    ProgressObserver* progress_;
    std::uint16_t crc_ = 0;
    std::uint32_t added_ = 0;
};

// A file's bytes read through a transfer (CRC, text conversion, progress),
// as an encoder's source.
class TransferSource final : public ByteSource {
  public:
    TransferSource(Transfer& transfer, std::FILE* file) : transfer_(transfer), file_(file) {}
    std::size_t read(std::span<unsigned char> into) override {
        const int got = transfer_.fread_crc(into.data(), static_cast<int>(into.size()), file_);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::uint32_t added_bytes() const override { return transfer_.added_bytes(); }

  private:
    Transfer& transfer_;
    std::FILE* file_;
};

// Decoded bytes through a transfer (CRC, text conversion) into a file, or
// nowhere (a null file) in test mode, as a decoder's sink.
class TransferSink final : public ByteSink {
  public:
    TransferSink(Transfer& transfer, std::FILE* file) : transfer_(transfer), file_(file) {}
    void write(std::span<const unsigned char> bytes) override {
        transfer_.fwrite_crc(bytes.data(), static_cast<int>(bytes.size()), file_);
    }

  private:
    Transfer& transfer_;
    std::FILE* file_;
};

// copyfile of a transfer of its own, without text conversion or progress:
// for entries carried over and the finished archive.
std::int32_t copyfile(std::FILE* f1, std::FILE* f2, std::int32_t size, int mode);

// Stores `size` bytes of `ifp` (all of it with text conversion) into `ofp`
// with no progress line; stores the bytes written and returns their CRC.
std::uint16_t encode_stored_crc(std::FILE* ifp, std::FILE* ofp, std::int32_t size,
                                std::int32_t* plain_size_out, std::int32_t* coded_size_out,
                                TextConversion conversion);

} // namespace kiv
