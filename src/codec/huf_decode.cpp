#include "codec/huf_decode.h"

namespace kiv {

void decode_start_st1() {}
std::uint16_t decode_c_st1() { return 0; }
std::uint16_t decode_p_st1() { return 0; }
void read_pt_len(std::int16_t, std::int16_t, std::int16_t) {}
void read_c_len() {}

} // namespace kiv
