#include "front/patmatch.h"

#include <cctype>

#include "front/options.h"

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

} // namespace kiv
