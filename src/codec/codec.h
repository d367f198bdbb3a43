// Constants shared by the coders.
#pragma once

#include <cstdint>

namespace kiv {

// Grows with each LF the text conversion turns into CR LF while a file is
// read for storing; the encoding driver starts it at the file's size.
extern std::uint32_t origsize;

// Match length of a literal/match code c >= 256 is c - (256 - minimum match).
constexpr int THRESHOLD = 3;
constexpr unsigned UCHAR_MAX_PLUS_1 = 256;

} // namespace kiv
