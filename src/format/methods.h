// The methods an entry's data may be in, one row each, in method-number
// order: every fact about a method (its identifier, its dictionary, which
// decoder reads it, whether kiv writes it) is written here and nowhere else.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kiv {

// Method numbers: the index of a method's row in `methods`.
enum : int {
    QZ0_METHOD_NUM = 0,
    QZ1_METHOD_NUM = 1,
    QZ2_METHOD_NUM = 2,
    QZ3_METHOD_NUM = 3,
    QZ4_METHOD_NUM = 4,
    QZ5_METHOD_NUM = 5,
    QZ6_METHOD_NUM = 6,
    QZ7_METHOD_NUM = 7,
    LZS_METHOD_NUM = 8,
    LZ5_METHOD_NUM = 9,
    LZ4_METHOD_NUM = 10,
    QZD_METHOD_NUM = 11,
};

// How a method's data are coded, and so which decoder reads them.
enum class MethodFamily {
    stored,           // the data as they are
    adaptive_huffman, // LZSS with adaptive Huffman codes ("-qz1-", "-qz2-")
    static_trees,     // LZSS with static trees sent per block ("-qz3-")
    static_huffman,   // LZSS in static Huffman blocks ("-qz4-" to "-qz7-")
    plain_lzss,       // LZSS without Huffman codes ("-lzs-", "-lz5-")
    no_data,          // a directory or a symbolic link ("-qzd-")
};

struct Method {
    std::string_view identifier; // the five bytes at offset 2 of a header
    MethodFamily family;
    int dictionary_bits; // log2 of the dictionary size; 0 without a dictionary
    int minimum_match;   // the shortest match; 0 without a dictionary
    bool written;        // kiv writes entries with it
};

inline constexpr std::array<Method, 12> methods = {{
    {"-qz0-", MethodFamily::stored, 0, 0, true},
    {"-qz1-", MethodFamily::adaptive_huffman, 12, 3, true},
    {"-qz2-", MethodFamily::adaptive_huffman, 13, 3, false},
    {"-qz3-", MethodFamily::static_trees, 13, 3, false},
    {"-qz4-", MethodFamily::static_huffman, 12, 3, false},
    {"-qz5-", MethodFamily::static_huffman, 13, 3, true},
    {"-qz6-", MethodFamily::static_huffman, 15, 3, true},
    {"-qz7-", MethodFamily::static_huffman, 16, 3, true},
    {"-lzs-", MethodFamily::plain_lzss, 11, 2, false},
    {"-lz5-", MethodFamily::plain_lzss, 12, 3, false},
    {"-lz4-", MethodFamily::stored, 0, 0, false},
    {"-qzd-", MethodFamily::no_data, 0, 0, true},
}};

// Whether `method` is a method number whose data are stored as they are.
constexpr bool is_stored_method(int method) {
    return method >= 0 && static_cast<std::size_t>(method) < methods.size() &&
           methods[static_cast<std::size_t>(method)].family == MethodFamily::stored;
}

// The dictionary a decoder is started with for `method`: the method's own,
// and 13 bits (the decoding request's default) for anything without one,
// whose data never reach a dictionary.
constexpr int decoding_dictionary_bits(int method) {
    constexpr int default_bits = 13;
    if (method < 0 || static_cast<std::size_t>(method) >= methods.size()) return default_bits;
    const int bits = methods[static_cast<std::size_t>(method)].dictionary_bits;
    return bits != 0 ? bits : default_bits;
}

} // namespace kiv
