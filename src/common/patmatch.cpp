#include "common/patmatch.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/options.h"

namespace kiv {

namespace {

int fold_char(unsigned char c, int fold) {
    return (fold && std::islower(c)) ? std::toupper(c) : c;
}

} // namespace

// '*' matches any run of characters ('/' included), '?' any one character.
// The search backtracks only to the most recent '*': a later '*' can absorb
// whatever an earlier one would, so this finds a match exactly when trying
// every split would, in time linear in the product of the lengths rather than
// exponential in the number of stars.
int patmatch(const char* pattern, const char* string, int fold) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(string);
    const unsigned char* star_pattern = nullptr;
    const unsigned char* star_string = nullptr;
    for (;;) {
        if (*p == '*') {
            star_pattern = ++p;
            star_string = s;
            continue;
        }
        if (*p == '\0' && *s == '\0') return 1;
        if (*p != '\0' && *s != '\0' && (*p == '?' || fold_char(*p, fold) == fold_char(*s, fold))) {
            ++p;
            ++s;
            continue;
        }
        // Mismatch: let the last '*' take one more character, if any is left.
        if (star_pattern == nullptr || *star_string == '\0') return 0;
        p = star_pattern;
        s = ++star_string;
    }
}

int need_file(const char* name) {
    if (cmd_filec == 0) return 1;
    for (int i = 0; i < cmd_filec; ++i) {
        if (patmatch(cmd_filev[i], name, 0)) return 1;
    }
    return 0;
}

int sort_by_ascii(const void* a, const void* b) {
    const auto* s1 = *static_cast<const unsigned char* const*>(a);
    const auto* s2 = *static_cast<const unsigned char* const*>(b);
    if (!generic_format) {
        return std::strcmp(reinterpret_cast<const char*>(s1), reinterpret_cast<const char*>(s2));
    }
    for (;; ++s1, ++s2) {
        const int c1 = std::islower(*s1) ? *s1 - 0x20 : *s1;
        const int c2 = std::islower(*s2) ? *s2 - 0x20 : *s2;
        if (c1 != c2 || c1 == 0) return c1 - c2;
    }
}

void sort_files() {
    if (cmd_filec > 1) {
        std::qsort(cmd_filev, static_cast<std::size_t>(cmd_filec), sizeof(char*), sort_by_ascii);
    }
}

} // namespace kiv
