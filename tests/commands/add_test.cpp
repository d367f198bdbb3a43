#include <gtest/gtest.h>

#include "commands/add.h"

namespace {

int sign(int v) {
    return (v > 0) - (v < 0);
}

struct NameOrder {
    const char* a;
    const char* b;
    int expected; // sign of strcmp_filename(a, b)
};

// The '|' of a link's entry name ends its name part: a link sorts before any
// longer name sharing its name part, after a name that ends where its '|' is.
constexpr NameOrder name_orders[] = {
    {"abc", "ab|x", 1}, {"ab|x", "abc", -1}, {"ab|x", "ab|x", 0}, {"ab|x", "ab|y", -1},
    {"ab", "ab|x", -1}, {"ab|x", "ab", 1},   {"a", "b", -1},      {"b", "a", 1},
    {"", "", 0},        {"", "a", -1},       {"ab", "abc", -1},   {"dir/", "dir.c", 1},
    {"\xe9", "e", 1},   {"a|b", "a|bc", -1}, {"x|", "x|", 0},     {"same", "same", 0},
};

TEST(StrcmpFilename, OrdersNamesWithLinkSeparator) {
    for (const NameOrder& c : name_orders)
        EXPECT_EQ(sign(kiv::strcmp_filename(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
}

} // namespace
