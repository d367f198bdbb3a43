/*
 * Parses one segment of a large input on its own encoder and finds where a guessed parse meets an
 * exact one. run_parse picks the slide from which the encoder's window can be filled, then feeds
 * parse_stretch through a ByteSource that copies from the job's chunks. find_sync takes two
 * finished stretches and compares the states kept at the end of one with those at the start of the
 * other.
 */
#include "codec/segment_parse.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

#include "codec/byte_stream.h"
#include "codec/encoder.h"

namespace kiv {

std::size_t InputView::read(std::uint64_t offset, unsigned char* out, std::size_t n) const {
    std::size_t done = 0;
    for (const ChunkPart& part : parts) {
        if (done == n) break;
        const std::uint64_t at = offset + done;
        const std::uint64_t part_end = part.chunk->offset + part.size;
        // An offset at or past the last part skips every part, so the read yields 0 bytes if the
        // view reaches the input's end and throws otherwise.
        if (at >= part_end) continue;
        if (at < part.chunk->offset) throw std::logic_error("input view starts too late");
        const auto from = static_cast<std::size_t>(at - part.chunk->offset);
        const std::size_t take = std::min(n - done, part.size - from);
        std::memcpy(out + done, part.chunk->bytes.get() + from, take);
        done += take;
    }
    if (done < n && !reaches_end) throw std::logic_error("input view ends too early");
    return done;
}

namespace {

// A view's bytes from one offset on.
class ViewSource final : public ByteSource {
  public:
    ViewSource(const InputView& view, std::uint64_t offset) : view_(view), offset_(offset) {}
    std::size_t read(std::span<unsigned char> into) override {
        const std::size_t got = view_.read(offset_, into.data(), into.size());
        offset_ += got;
        return got;
    }

  private:
    const InputView& view_;
    std::uint64_t offset_;
};

// Compares as multisets, on sorted copies, so the order in which buckets were recorded does not
// matter.
bool same_crowded(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
    std::vector<std::uint16_t> x(a.begin(), a.end());
    std::vector<std::uint16_t> y(b.begin(), b.end());
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

} // namespace

Stretch run_parse(const ParseJob& job) {
    Encoder encoder(job.method);
    const std::uint64_t dicsiz = std::uint64_t{1} << encoder.dicbit();
    const std::uint64_t txtsiz = 2 * dicsiz + 256;
    StretchStart start = job.start;
    // The newest slide before the start whose window is wholly input.
    std::uint64_t whole = start.kind == StretchStart::initial ? 0 : start.slide;
    // With dicsiz 8192, txtsiz is 16640; slide 40960 needs input up to 49408, so an input ending
    // at 45000 steps back to 32768, which needs 41216. The slide must be a multiple of dicsiz, or
    // the subtraction would wrap below 0.
    while (whole > 0 && job.input.reaches_end && job.input.end() < whole - dicsiz + txtsiz)
        whole -= dicsiz;
    start.window_slide = whole;

    Stretch stretch;
    stretch.head_begin = job.head_begin;
    stretch.head_end = job.head_end;
    stretch.tail_begin = job.tail_begin;
    stretch.tail_end = job.tail_end;
    ViewSource source(job.input, whole == 0 ? 0 : whole - dicsiz);
    encoder.parse_stretch(source, start, stretch);
    return stretch;
}

// A merge walk, so both lists must ascend by offset. Tail offsets 10, 14, 20 against head 12, 14,
// 20 are first compared at 14; if those states differ, both sides advance to 20.
std::optional<SyncPoint> find_sync(const Stretch& exact, const Stretch& guess) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < exact.tail.size() && j < guess.head.size()) {
        const ParseState& a = exact.tail[i];
        const ParseState& b = guess.head[j];
        if (a.offset < b.offset) {
            ++i;
        } else if (b.offset < a.offset) {
            ++j;
        } else {
            // `crowded` counts the leading entries of the list that belong to this state; the
            // cheap comparisons come first to avoid needless sorting.
            if (a.matchlen == b.matchlen && a.distance == b.distance && a.crowded == b.crowded &&
                same_crowded(std::span(exact.tail_crowded).first(a.crowded),
                             std::span(guess.head_crowded).first(b.crowded))) {
                return SyncPoint{i, j};
            }
            ++i;
            ++j;
        }
    }
    return std::nullopt;
}

} // namespace kiv
