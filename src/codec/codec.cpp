#include "codec/codec.h"

namespace kiv {

std::uint32_t origsize = 0;

} // namespace kiv
