#include <gtest/gtest.h>

#include "format/methods.h"

namespace {

struct MethodCase {
    int method;
    bool stored;
    int decoding_bits; // what a decoder of the method is started with
    bool written;
};

// Stored data and anything without a dictionary start a decoder with the
// request's default of 13 bits; numbers outside the table are no method.
constexpr MethodCase method_cases[] = {
    {-1, false, 13, false}, {0, true, 13, true},    {1, false, 12, true},  {2, false, 13, false},
    {3, false, 13, false},  {4, false, 12, false},  {5, false, 13, true},  {6, false, 15, true},
    {7, false, 16, true},   {8, false, 11, false},  {9, false, 12, false}, {10, true, 13, false},
    {11, false, 13, true},  {12, false, 13, false},
};

TEST(MethodTable, FactsOfEveryNumber) {
    for (const MethodCase& c : method_cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(kiv::is_stored_method(c.method), c.stored);
        EXPECT_EQ(kiv::decoding_dictionary_bits(c.method), c.decoding_bits);
        if (c.method >= 0 && c.method < static_cast<int>(kiv::methods.size())) {
            EXPECT_EQ(kiv::methods[static_cast<std::size_t>(c.method)].written, c.written);
        }
    }
}

TEST(MethodTable, MinimumMatchAndDictionaryGoTogether) {
    for (const kiv::Method& method : kiv::methods) {
        SCOPED_TRACE(method.identifier);
        EXPECT_EQ(method.identifier.size(), 5u);
        const bool has_dictionary = method.family != kiv::MethodFamily::stored &&
                                    method.family != kiv::MethodFamily::no_data;
        EXPECT_EQ(method.dictionary_bits != 0, has_dictionary);
        // Only "-lzs-" codes matches of 2 bytes.
        const int minimum_match = !has_dictionary ? 0 : method.identifier == "-lzs-" ? 2 : 3;
        EXPECT_EQ(method.minimum_match, minimum_match);
    }
}

} // namespace
