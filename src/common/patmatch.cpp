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

// '*' matches any run of characters ('/' included), '?' any one character.
// The search backtracks only to the most recent '*': a later '*' can absorb
// whatever an earlier one would, so this finds a match exactly when trying
// every split would, in time linear in the product of the lengths rather than
// exponential in the number of stars.
bool match(const char* pattern, std::string_view string, int fold) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(string.data());
    const unsigned char* const end = s + string.size();
    const unsigned char* star_pattern = nullptr;
    const unsigned char* star_string = nullptr;
    for (;;) {
        if (*p == '*') {
            star_pattern = ++p;
            star_string = s;
            continue;
        }
        if (*p == '\0' && s == end) return true;
        if (*p != '\0' && s != end && (*p == '?' || fold_char(*p, fold) == fold_char(*s, fold))) {
            ++p;
            ++s;
            continue;
        }
        // Mismatch: let the last '*' take one more character, if any is left.
        if (star_pattern == nullptr || star_string == end) return false;
        p = star_pattern;
        s = ++star_string;
    }
}

} // namespace

int patmatch(const char* pattern, const char* string, int fold) {
    return match(pattern, string, fold) ? 1 : 0;
}

int need_file(const char* name, std::span<const std::string> files) {
    if (files.empty()) return 1;
    for (const std::string& file : files) {
        if (patmatch(file.c_str(), name, 0)) return 1;
    }
    return 0;
}

OperandMatches::OperandMatches(std::span<const std::string> files)
    : files_(files), selected_(files.size(), false) {}

bool OperandMatches::selects(const char* name) {
    if (files_.empty()) return true;
    bool selected = false;
    for (std::size_t i = 0; i < selected_.size(); ++i) {
        // Once the name is selected, only operands not yet noted are tried.
        if (selected && selected_[i]) continue;
        if (patmatch(files_[i].c_str(), name, 0)) {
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
        const char* name = files_[i].c_str();
        if (!reported_names.insert(name).second) continue;
        error("Not found in archive:", name, 0);
        reported = true;
    }
    return reported;
}

bool excluded_path(std::string_view path, std::span<const std::string> patterns) {
    if (patterns.empty()) return false;
    // Leading "." and ".." components are where the path starts from, not
    // part of what it names: "./src/build" is matched as "src/build", and
    // ".*" never takes a whole "./x".
    std::size_t start = 0;
    for (;;) {
        const std::string_view rest = path.substr(start);
        const std::size_t dots = rest.starts_with("../") ? 3 : rest.starts_with("./") ? 2 : 0;
        if (dots == 0) break;
        start += dots;
        while (start < path.size() && path[start] == '/') ++start;
    }
    // Each leading part of the path that ends where a component does.
    for (std::size_t i = start; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string_view part = path.substr(start, i - start);
        while (!part.empty() && part.back() == '/') part.remove_suffix(1);
        if (part.empty()) continue;
        const std::size_t slash = part.rfind('/');
        const std::string_view last =
            slash == std::string_view::npos ? part : part.substr(slash + 1);
        if (last == "." || last == "..") continue;
        for (const std::string& pattern : patterns)
            if (match(pattern.c_str(), part, 0) || match(pattern.c_str(), last, 0)) return true;
    }
    return false;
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

void sort_by_ascii(std::span<std::string> names, bool fold) {
    if (names.size() < 2) return;
    std::stable_sort(names.begin(), names.end(),
                     [fold](const std::string& a, const std::string& b) {
                         return compare_by_ascii(a.c_str(), b.c_str(), fold) < 0;
                     });
}

} // namespace kiv
