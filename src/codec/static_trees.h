// "-qz3-" static trees sent per block, and the built-in position codes that
// "-qz1-" always uses and "-qz3-" falls back to.
#pragma once

#include <array>
#include <cstdint>

#include "codec/huffman.h"

namespace kiv {

// Built-in position codes, each described by code lengths: the first value
// is the length of symbol 0; every further value is a symbol at which the
// length grows by one (a symbol listed twice grows it by two); a 0 after the
// first value ends the list. Row 0 serves "-qz1-" (64 symbols), row 1 the
// "-qz3-" fallback (128 symbols).
constexpr std::array<std::array<std::int32_t, 16>, 2> fixed{{
    {3, 1, 4, 12, 24, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 1, 1, 3, 6, 13, 31, 78, 0, 0, 0, 0, 0, 0, 0, 0},
}};

// A built-in position code as lengths and left-aligned codes per symbol.
struct FixedCode {
    std::array<std::uint8_t, NPT> len{};
    std::array<std::uint16_t, NPT> code{};
};
const FixedCode& fixed_position_code(int row);

} // namespace kiv
