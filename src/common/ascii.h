// ASCII letter case, the same whatever the locale: names in archives and on
// the command line are bytes, and only 'a'..'z' and 'A'..'Z' have a case.
#pragma once

namespace kiv {

constexpr bool is_ascii_lower(unsigned char c) {
    return c >= 'a' && c <= 'z';
}

constexpr bool is_ascii_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}

constexpr unsigned char ascii_upper(unsigned char c) {
    return is_ascii_lower(c) ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

constexpr unsigned char ascii_lower(unsigned char c) {
    return is_ascii_upper(c) ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace kiv
