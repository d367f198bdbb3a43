// The CRC-checked transfer of entry data between a file and a coder: the
// running CRC-16, text conversion (CR LF, Ctrl-Z, EUC-JP <-> Shift_JIS) and
// the count of bytes that a progress observer follows. One transfer per
// entry. A read or write that fails comes back to the caller as a value,
// for it to report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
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

// Modes of the stored copy.
enum : int {
    COPY_ARCHIVE_BYTES = 0, // unchanged, no CRC: entries carried over, the finished archive
    COPY_STORE_BINARY = 1,  // binary copy with CRC (storing without text conversion)
    COPY_EXTRACT = 2,       // CRC, text conversion on output
    COPY_STORE_TEXT = 3,    // CRC, text conversion on input
};

// How a stored copy ended.
enum class CopyEnd {
    complete,     // every byte asked for (converting text on reading: all there were)
    short_data,   // the data ended before the size
    read_failed,  // a read failed, for `reason`
    write_failed, // a write failed, for `reason` (0 when the system gave none)
};

// What a stored copy did.
struct [[nodiscard]] CopyResult {
    std::int64_t copied = 0; // bytes copied, counted in their archive form
    std::uint16_t crc = 0;   // their CRC-16 in the archive's form (0 for unchanged bytes)
    CopyEnd end = CopyEnd::complete;
    int reason = 0; // the system's reason of a failed read or write
    bool complete() const { return end == CopyEnd::complete; }
};

// What a copy does with the block in which the data end before the size:
// `drop` ends the copy before it (nothing of it is passed or counted; a
// command ends there), `pass` passes it on and then ends (the library
// hands over what there is).
enum class ShortBlock { drop, pass };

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
    // checked. Returns the failure of a write that failed.
    [[nodiscard]] std::optional<WriteFailure> fwrite_crc(const unsigned char* p, int n,
                                                         std::FILE* fp);

    void init_code_cache();
    int fread_txt(unsigned char* p, int n, std::FILE* fp);
    int fwrite_txt(const unsigned char* p, int n, std::FILE* fp);

    // The stored copy, the one for every use: `size` bytes of `in` (all of
    // it when converting text on reading; nothing when `size` is not
    // positive) to `out` (nowhere when null). The CRC starts at 0. It stops
    // at data that end before `size` (see ShortBlock), at a read that fails
    // and at the first write that fails, and says which.
    CopyResult copy(ByteSource& in, ByteSink* out, std::int64_t size, int mode,
                    ShortBlock short_block = ShortBlock::drop);
    // The same between streams.
    CopyResult copyfile(std::FILE* f1, std::FILE* f2, std::int64_t size, int mode);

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

// copyfile of a transfer of its own, without text conversion or progress:
// for entries carried over and the finished archive.
CopyResult copyfile(std::FILE* f1, std::FILE* f2, std::int64_t size, int mode);

// Stores `size` bytes of `ifp` (all of it with text conversion) into `ofp`
// with no progress line: the bytes written (the entry's original and packed
// size) and their CRC.
CopyResult encode_stored_crc(std::FILE* ifp, std::FILE* ofp, std::int64_t size,
                             TextConversion conversion);

} // namespace kiv
