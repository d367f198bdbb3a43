// Constants shared by the coders.
#pragma once

#include <cstdint>

namespace kiv {

// Match length of a literal/match code c >= 256 is c - (256 - minimum match).
constexpr int THRESHOLD = 3;
constexpr unsigned UCHAR_MAX_PLUS_1 = 256;

} // namespace kiv
