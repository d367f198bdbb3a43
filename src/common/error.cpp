// The library's exception: the text kiv prints, with the system's reason.
#include "common/error.h"

#include <cstring>
#include <type_traits>

namespace kiv {

namespace {

std::string error_text(std::string text, int system_error) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (system_error == 0) return text;
    // strerror_r in its GNU or POSIX form, whichever the C library gives.
    char reason[256] = {};
    auto got = strerror_r(system_error, reason, sizeof reason);
    const char* shown = reason;
    if constexpr (std::is_same_v<decltype(got), char*>) shown = got;
    return text.empty() ? std::string(shown) : text + ": " + shown;
}

} // namespace

Error::Error(const std::string& text, int system_error)
    : std::runtime_error(error_text(text, system_error)), system_error_(system_error) {}

} // namespace kiv
