// Every byte of entry data crosses a transfer between a file and a coder: it
// keeps the running CRC-16 (always over the archive form of the data),
// converts text between the Unix form and the archive's MS-DOS form (and
// EUC-JP <-> Shift_JIS), and tells its observer how far it has come.
#include "codec/crcio.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "common/crc.h"

namespace kiv {

namespace {

// Blocks of archive bytes are cut to this size. Output buffers are twice as large, since one
// archive byte yields at most two bytes in the Unix form.
constexpr int copy_buffer_size = 2048;
constexpr int CR = 0x0D;
constexpr int LF = 0x0A;
constexpr int CTRL_Z = 0x1A;

constexpr bool in_range(int c, int low, int high) {
    return c >= low && c <= high;
}

struct BytePair {
    int first;
    int second;
};

// EUC-JP two-byte character (both bytes 0xA1..0xFE) to Shift_JIS.
constexpr BytePair euc_to_sjis(int c1, int c2) {
    // Two EUC rows share one Shift_JIS lead byte: the odd row takes the lower trail bytes, the
    // even row the upper ones. For 0xA4 0xA2, j1 is 0x24, so it becomes 0x23 and j2 0x80; s1 is
    // then 0x11 + 0x71 = 0x82, and s2 is 0x9F, stepped to 0xA0.
    int j1 = c1 & 0x7F;
    int j2 = c2 & 0x7F;
    if ((j1 & 1) == 0) {
        j1 -= 1;
        j2 += 0x5E;
    }
    int s1 = (j1 >> 1) + 0x71;
    // Lead bytes jump over 0xA0..0xDF, which Shift_JIS uses for one-byte katakana.
    if (s1 >= 0xA0) s1 += 0x40;
    int s2 = j2 + 0x1F;
    // 0x7F is no valid trail byte, so trails from there on move up by one.
    if (s2 >= 0x7F) s2 += 1;
    return {s1, s2};
}
static_assert(euc_to_sjis(0xA4, 0xA2).first == 0x82 && euc_to_sjis(0xA4, 0xA2).second == 0xA0);

// Shift_JIS lead and trail byte to EUC-JP; the trail byte is taken as it
// comes, so malformed pairs still give two bytes.
constexpr BytePair sjis_to_euc(int lead, int trail) {
    // Closes the gap in the lead bytes again: 0xE0 counts on directly from 0x9F.
    if (lead >= 0xA0) lead -= 0x40;
    int e1;
    int e2;
    // A trail above 0x9E means the even row. 0x82 0xA0 gives 0x104 - 0xE0 = 0x24 and 0x22, hence
    // 0xA4 0xA2; 0x83 0x41 takes the other branch and gives 0xA5 0xA2.
    if (trail > 0x9E) {
        e1 = 2 * lead - 0xE0;
        e2 = trail - 0x7E;
    } else {
        e1 = 2 * lead - 0xE1;
        if (trail >= 0x7F) trail -= 1;
        e2 = trail - 0x1F;
    }
    // The mask keeps both results within a byte even when a malformed trail made e2 negative.
    return {(e1 | 0x80) & 0xFF, (e2 | 0x80) & 0xFF};
}
static_assert(sjis_to_euc(0x82, 0xA0).first == 0xA4 && sjis_to_euc(0x82, 0xA0).second == 0xA2);

} // namespace

Transfer::Transfer(TextConversion conversion, ProgressObserver* progress)
    : conversion_(conversion), progress_(progress) {}

// Adds one block, in its archive form, to the running CRC and tells the observer the total so far,
// not the block's size. `copy` clears the CRC at its start but lets reading_size run on.
std::uint16_t Transfer::calccrc(const unsigned char* p, unsigned n) {
    // Counted modulo 2^32 so that a long transfer cannot overflow the sum.
    reading_size = static_cast<std::int32_t>(static_cast<std::uint32_t>(reading_size) +
                                             static_cast<std::uint32_t>(n));
    if (progress_ != nullptr) progress_->advance(reading_size);
    crc_ = update_crc(crc_, p, n);
    return crc_;
}

// Returns the bytes placed in `p`, which for text include the inserted CRs; the CRC is taken after
// the conversion, so it covers what the archive will hold.
int Transfer::fread_crc(unsigned char* p, int n, std::FILE* fp) {
    int got;
    if (conversion_.text) {
        got = fread_txt(p, n, fp);
    } else {
        got = n > 0 ? static_cast<int>(std::fread(p, 1, static_cast<std::size_t>(n), fp)) : 0;
    }
    calccrc(p, static_cast<unsigned>(got));
    return got;
}

// The CRC is taken before the text conversion and even when `fp` is null, so data can be checked
// without being stored.
std::optional<WriteFailure> Transfer::fwrite_crc(const unsigned char* p, int n, std::FILE* fp) {
    calccrc(p, static_cast<unsigned>(n));
    if (fp == nullptr) return std::nullopt;
    if (conversion_.text) {
        if (fwrite_txt(p, n, fp) != 0) return WriteFailure{errno};
    } else if (std::fwrite(p, 1, static_cast<std::size_t>(n), fp) < static_cast<std::size_t>(n)) {
        return WriteFailure{errno};
    }
    return std::nullopt;
}

// -1 means empty, as no byte has that value. The caches outlive a block on purpose, so they must
// be cleared between entries or a held byte would leak into the next one.
void Transfer::init_code_cache() {
    putc_euc_cache = -1;
    getc_euc_cache = -1;
}

// Each pass stores exactly one byte and parks a second one in getc_euc_cache, so a pair never
// overruns `p`. With n = 1, an LF gives CR now and the LF on the next call.
template <class Next> int Transfer::read_text(unsigned char* p, int n, Next&& next) {
    int delivered = 0;
    while (delivered < n) {
        // Must come before the next read: a held LF examined again would get another CR.
        if (getc_euc_cache != -1) {
            // A held byte goes out as it is, never examined again.
            p[delivered++] = static_cast<unsigned char>(getc_euc_cache);
            getc_euc_cache = -1;
            continue;
        }
        const int c = next();
        if (c == EOF) break;
        if (c == LF) {
            p[delivered++] = CR;
            getc_euc_cache = LF;
            // Counts inserted CRs only; bytes saved by the katakana conversion are not subtracted.
            ++added_;
        } else if (conversion_.euc && (c == 0x8E || in_range(c, 0xA1, 0xFE))) {
            const int d = next();
            if (d == EOF) {
                p[delivered++] = static_cast<unsigned char>(c);
                return delivered;
            }
            if (c == 0x8E) {
                // Single-shift 2: half-width katakana are one byte in Shift_JIS.
                if (in_range(d, 0x21, 0x7E) || in_range(d, 0xA1, 0xFE)) {
                    // 0x8E 0xB1 becomes the single byte 0xB1.
                    p[delivered++] = static_cast<unsigned char>(d | 0x80);
                } else {
                    p[delivered++] = static_cast<unsigned char>(c);
                    getc_euc_cache = d;
                }
            } else if (in_range(d, 0xA1, 0xFE)) {
                const BytePair s = euc_to_sjis(c, d);
                p[delivered++] = static_cast<unsigned char>(s.first);
                getc_euc_cache = s.second;
            } else {
                p[delivered++] = static_cast<unsigned char>(c);
                getc_euc_cache = d;
            }
        } else {
            p[delivered++] = static_cast<unsigned char>(c);
        }
    }
    return delivered;
}

int Transfer::fread_txt(unsigned char* p, int n, std::FILE* fp) {
    return read_text(p, n, [fp] { return std::getc(fp); });
}

// `to` needs room for 2 * n bytes. A lead byte that ends one block waits in putc_euc_cache and is
// joined with its trail byte in the next call.
std::size_t Transfer::unix_form(const unsigned char* p, int n, unsigned char* to) {
    std::size_t made = 0;
    for (int i = 0; i < n; ++i) {
        const int c = p[i];
        // Dropped wherever they stand, even between a lead and a trail byte; neither value is a
        // valid Shift_JIS trail, so well-formed pairs stay whole.
        if (c == CR || c == CTRL_Z) continue;
        if (putc_euc_cache == -1) {
            if (!conversion_.euc || c <= 0x80 || c > 0xFC) {
                to[made++] = static_cast<unsigned char>(c);
            } else if (in_range(c, 0xA0, 0xDF)) {
                to[made++] = 0x8E;
                to[made++] = static_cast<unsigned char>(c);
            } else {
                putc_euc_cache = c; // Shift_JIS lead byte: wait for its trail byte
            }
            continue;
        }
        const BytePair e = sjis_to_euc(putc_euc_cache, c);
        putc_euc_cache = -1;
        to[made++] = static_cast<unsigned char>(e.first);
        to[made++] = static_cast<unsigned char>(e.second);
    }
    return made;
}

int Transfer::fwrite_txt(const unsigned char* p, int n, std::FILE* fp) {
    std::array<unsigned char, 2 * copy_buffer_size> converted;
    while (n > 0) {
        const int part = std::min(n, copy_buffer_size);
        const std::size_t made = unix_form(p, part, converted.data());
        if (made > 0) std::fwrite(converted.data(), 1, made, fp);
        p += part;
        n -= part;
    }
    // The stream's error flag stays set once raised, so one test after the loop covers the writes
    // of all pieces.
    return std::ferror(fp) != 0;
}

namespace {

// A source read one byte at a time for the text conversion, a block at a
// time from the source.
class ByteReader {
  public:
    explicit ByteReader(ByteSource& in) : in_(in) {}
    int operator()() {
        if (at_ == held_) {
            held_ = in_.read(buffer_);
            at_ = 0;
            // Stands for a failed read as well as the end of the data; `copy` tells them apart
            // through read_error().
            if (held_ == 0) return EOF;
        }
        return buffer_[at_++];
    }

  private:
    ByteSource& in_;
    std::array<unsigned char, copy_buffer_size> buffer_;
    std::size_t at_ = 0;
    std::size_t held_ = 0;
};

} // namespace

void StreamSink::write(std::span<const unsigned char> bytes) {
    // Later calls are ignored after a failure, which keeps the first reason.
    if (failure_ || bytes.empty()) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        failure_ = WriteFailure{errno};
}

// Per block: read, write, then count. The sink may get the Unix form, while the CRC and `copied`
// refer to the archive form. A block whose read or write failed enters neither.
CopyResult Transfer::copy(ByteSource& in, ByteSink* out, std::int64_t size, int mode,
                          ShortBlock short_block) {
    std::array<unsigned char, copy_buffer_size> buffer;
    std::array<unsigned char, 2 * copy_buffer_size> converted;
    unsigned char* const buf = buffer.data();
    const bool text_input = mode == COPY_STORE_TEXT && conversion_.text;
    const bool text_output = mode == COPY_EXTRACT && conversion_.text;
    std::optional<ByteReader> text_reader;
    // One reader serves the whole copy, because it reads ahead and a new one per block would lose
    // the bytes it holds.
    if (text_input) text_reader.emplace(in);
    crc_ = 0;
    CopyResult result;
    const auto ended = [&](CopyEnd end, int reason) {
        result.end = end;
        result.reason = reason;
        result.crc = crc_;
        return result;
    };
    if (mode != COPY_ARCHIVE_BYTES && conversion_.text) init_code_cache();
    // For text input `size` only decides whether to copy at all: it is not reduced, and the loop
    // runs to the end of the source.
    while (size > 0) {
        int n;
        bool last = false;
        if (text_input) {
            n = read_text(buf, copy_buffer_size, *text_reader);
            // A failed read ends the text as the end of the file does: ask
            // which it was before taking it for the end.
            if (in.read_error() != 0) return ended(CopyEnd::read_failed, in.read_error());
            if (n == 0) break;
        } else {
            const int want = size < copy_buffer_size ? static_cast<int>(size) : copy_buffer_size;
            n = static_cast<int>(in.read(std::span(buf, static_cast<std::size_t>(want))));
            if (n < want) {
                // Data that end early are no system failure: no reason then.
                if (in.read_error() != 0) return ended(CopyEnd::read_failed, in.read_error());
                // With size 5000 and 3000 bytes available, the second block brings 952 of 2048.
                // Dropping it leaves `copied` at 2048; otherwise it is written and counted, giving
                // 3000, and the end is still short_data.
                if (short_block == ShortBlock::drop) return ended(CopyEnd::short_data, 0);
                last = true;
            }
        }
        if (out != nullptr) {
            if (text_output) {
                const std::size_t made = unix_form(buf, n, converted.data());
                out->write(std::span<const unsigned char>(converted.data(), made));
            } else {
                out->write(std::span<const unsigned char>(buf, static_cast<std::size_t>(n)));
            }
            if (const auto failure = out->write_failure())
                return ended(CopyEnd::write_failed, failure->reason);
        }
        // Uses `buf`, not `converted`, so extracting text gives the same CRC as storing it did.
        // COPY_ARCHIVE_BYTES leaves the CRC at 0.
        if (mode != COPY_ARCHIVE_BYTES) calccrc(buf, static_cast<unsigned>(n));
        result.copied += n;
        if (last) return ended(CopyEnd::short_data, 0);
        if (!text_input) size -= n;
    }
    return ended(CopyEnd::complete, 0);
}

CopyResult Transfer::copyfile(std::FILE* f1, std::FILE* f2, std::int64_t size, int mode) {
    FileSource in(f1);
    StreamSink out(f2);
    // A null `f2` becomes a null sink: the data are read and counted but not written.
    return copy(in, f2 != nullptr ? &out : nullptr, size, mode);
}

CopyResult copyfile(std::FILE* f1, std::FILE* f2, std::int64_t size, int mode) {
    Transfer transfer;
    return transfer.copyfile(f1, f2, size, mode);
}

// With text conversion on, `copied` in the result is the stored length and can differ from `size`.
CopyResult encode_stored_crc(std::FILE* ifp, std::FILE* ofp, std::int64_t size,
                             TextConversion conversion) {
    Transfer transfer(conversion);
    return transfer.copyfile(ifp, ofp, size, COPY_STORE_TEXT);
}

} // namespace kiv
