// A stretch of the LZSS parse of a large input, parsed by an encoder of its
// own (Encoder::parse_stretch): where it starts, and what it keeps of the
// parse (its codes and the loop's states where they can be compared with
// another parse of the same input). The reasoning is in parallel_encode.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/code_run.h"

namespace kiv {

// The loop's state at the start of an iteration: the search at `offset` is
// done. Two parses of one input whose states at one offset have equal
// fields and equal sets of crowded buckets go on alike.
struct ParseState {
    std::uint64_t offset = 0;
    std::int32_t matchlen = 0;
    std::uint32_t distance = 0; // pos - matchpos
    std::uint32_t crowded = 0;  // buckets flagged crowded since the last slide
    std::size_t codes = 0;      // codes emitted before it
};

// A state from which a parse can go on exactly: the fields above and the
// crowded buckets themselves.
struct ExactState {
    ParseState at;
    std::vector<std::uint16_t> crowded;
};

struct StretchStart {
    enum Kind {
        initial, // the start of the input, as a whole encoding starts
        fresh,   // a guess at `offset`: nothing crowded, a fresh search
        exact,   // the known state `from`
    };
    Kind kind = initial;
    // The window of the slide at this offset is whole input (0: the input's
    // start); the source delivers the input from window_slide - dicsiz on.
    std::uint64_t window_slide = 0;
    std::uint64_t slide = 0;  // the last slide at or before the start
    std::uint64_t offset = 0; // fresh: where it starts
    ExactState from;
};

// What a stretch keeps. The encoder calls `output` per code and
// `at_iteration` at the start of each loop iteration; `crowded` is the
// encoder's log of buckets flagged since its last slide.
class Stretch {
  public:
    std::uint64_t head_begin = 0; // a guess keeps its states of [head_begin,
    std::uint64_t head_end = 0;   //   head_end)
    std::uint64_t tail_begin = 0; // states of [tail_begin, tail_end) are kept
    std::uint64_t tail_end = 0;   // the parse stops at the first state past it

    CodeRun codes;
    std::uint64_t first_offset = 0; // input offset of the first code
    std::vector<ParseState> head;
    std::vector<std::uint16_t> head_crowded;
    std::vector<ParseState> tail;
    std::vector<std::uint16_t> tail_crowded;
    ExactState end;        // where it stopped, unless `finished`
    bool finished = false; // the input ended within it
    std::vector<std::uint16_t> crowded;

    void keep_head() { head_open_ = true; }

    void output(std::uint16_t code, std::uint16_t position) { codes.push(code, position); }

    // True when the parse is to stop here.
    bool at_iteration(std::uint64_t offset, std::int32_t matchlen, std::uint32_t distance) {
        const ParseState state{offset, matchlen, distance,
                               static_cast<std::uint32_t>(crowded.size()), codes.count()};
        if (head_open_ && offset >= head_begin) {
            if (offset < head_end) {
                head.push_back(state);
            } else {
                head_crowded = crowded;
                head_open_ = false;
            }
        }
        if (offset < tail_begin) return false;
        if (offset < tail_end) {
            tail.push_back(state);
            return false;
        }
        tail_crowded = crowded;
        end = {state, crowded};
        return true;
    }
    // The input ended.
    void at_end() {
        finished = true;
        if (head_open_) head_crowded = crowded;
        head_open_ = false;
        tail_crowded = crowded;
    }

  private:
    bool head_open_ = false;
};

} // namespace kiv
