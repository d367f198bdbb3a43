#include "common/patmatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "common/ascii.h"
#include "common/messages.h"

namespace kiv {

namespace {

int fold_char(unsigned char c, int fold) {
    return fold ? ascii_upper(c) : c;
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

int need_file(const char* name, const FileList& files) {
    if (files.count == 0) return 1;
    for (int i = 0; i < files.count; ++i) {
        if (patmatch(files.names[i], name, 0)) return 1;
    }
    return 0;
}

OperandMatches::OperandMatches(const FileList& files)
    : files_(files), selected_(static_cast<std::size_t>(std::max(files.count, 0)), false) {}

bool OperandMatches::selects(const char* name) {
    if (files_.count == 0) return true;
    bool selected = false;
    for (std::size_t i = 0; i < selected_.size(); ++i) {
        // Once the name is selected, only operands not yet noted are tried.
        if (selected && selected_[i]) continue;
        if (patmatch(files_.names[i], name, 0)) {
            selected_[i] = true;
            selected = true;
        }
    }
    return selected;
}

bool OperandMatches::selected_any() const {
    return std::find(selected_.begin(), selected_.end(), true) != selected_.end();
}

bool OperandMatches::report_unselected() const {
    std::set<std::string_view> reported_names; // a name given twice is reported once
    bool reported = false;
    for (std::size_t i = 0; i < selected_.size(); ++i) {
        if (selected_[i]) continue;
        const char* name = files_.names[i];
        if (!reported_names.insert(name).second) continue;
        error("Not found in archive:", name, 0);
        reported = true;
    }
    return reported;
}

int compare_by_ascii(const char* a, const char* b, bool fold) {
    if (!fold) return std::strcmp(a, b);
    const auto* s1 = reinterpret_cast<const unsigned char*>(a);
    const auto* s2 = reinterpret_cast<const unsigned char*>(b);
    for (;; ++s1, ++s2) {
        const int c1 = ascii_upper(*s1);
        const int c2 = ascii_upper(*s2);
        if (c1 != c2 || c1 == 0) return c1 - c2;
    }
}

void sort_by_ascii(char** names, int count, bool fold) {
    if (count < 2) return;
    std::stable_sort(names, names + count, [fold](const char* a, const char* b) {
        return compare_by_ascii(a, b, fold) < 0;
    });
}

void sort_files(FileList& files, bool fold) {
    sort_by_ascii(files.names, files.count, fold);
}

} // namespace kiv
