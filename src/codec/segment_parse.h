// Parses of the segments of one large input, each on an encoder of its own,
// and the check that joins them. See parallel_encode.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "codec/lz_stretch.h"

namespace kiv {

// The input as the reading stage delivered it (after text conversion), in
// consecutive chunks of a fixed capacity. The reader fills a chunk from its
// start on; the bytes a view was given are never written again.
struct InputChunk {
    std::uint64_t offset = 0;
    std::unique_ptr<std::uint8_t[]> bytes;
};

// The first `size` bytes of a chunk, as filled when the view was made.
struct ChunkPart {
    std::shared_ptr<const InputChunk> chunk;
    std::size_t size = 0;
};

// The chunks one parse may read.
class InputView {
  public:
    std::vector<ChunkPart> parts; // consecutive, in order
    bool reaches_end = false;     // the last part ends the input

    std::uint64_t end() const {
        return parts.empty() ? 0 : parts.back().chunk->offset + parts.back().size;
    }
    // Copies the input's bytes at [offset, offset + n) into `out`; returns
    // their number, fewer than n only at the input's end. A byte the input
    // has but the view lacks is a logic error: the parse was given too short
    // a view.
    std::size_t read(std::uint64_t offset, unsigned char* out, std::size_t n) const;
};

struct ParseJob {
    int method = 7;
    InputView input;
    StretchStart start;
    std::uint64_t head_begin = 0; // a guess keeps its states of
    std::uint64_t head_end = 0;   //   [head_begin, head_end)
    std::uint64_t tail_begin = 0; // the end of the segment: states of
    std::uint64_t tail_end = 0;   //   [tail_begin, tail_end) are kept, then it stops
};

Stretch run_parse(const ParseJob& job);

// A state of one stretch's tail equal to one of another's head: indices
// into both.
struct SyncPoint {
    std::size_t tail_index;
    std::size_t head_index;
};
// The first state of `exact`'s tail equal to one of `guess`'s head, from
// which on the guess is the exact parse; none when no state agrees.
std::optional<SyncPoint> find_sync(const Stretch& exact, const Stretch& guess);

} // namespace kiv
