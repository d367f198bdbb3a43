// Adaptive Huffman coding of "-qz1-" and "-qz2-": the initial tree, the
// updates, the rescale, the growing position alphabet, and whole entries
// against the fixture archives.
#include "codec/dynamic_huffman.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/static_trees.h"
#include "commands/decode_driver.h"
#include "commands/encode_driver.h"
#include "common/crc.h"
#include "encode_test_support.h"
#include "old_methods_test_support.h"

namespace {

using namespace kiv;
using namespace kiv::dynamic_huffman;
using kiv::BitReader;
using kiv_test::BitWriter;
using kiv_test::InputStream;
using kiv_test::OutputStream;

// Packs bits written by the encoder into bytes through the bit stream.
std::string encode_symbols(const std::vector<unsigned>& symbols, bool qz2_alphabet = false) {
    // Only flush pushes out the bits that do not fill a byte, so the bytes are copied after it.
    // Nine code bits therefore give two bytes.
    VectorSink out;
    kiv::BitWriter writer;
    writer.start(out, 0xFFFFFFFF);
    AdaptiveCoder coder;
    // The sizes must match those of start_qz2_trees, because reader and writer have to begin with
    // the same tree for their codes to agree.
    if (qz2_alphabet)
        coder.start(writer, 286, 256);
    else
        coder.start(writer);
    for (unsigned c : symbols) coder.encode_c(c);
    coder.end();
    writer.flush();
    return std::string(out.bytes().begin(), out.bytes().end());
}

// A decoder of the test's own, with its adaptive trees under their own
// names.
class DynamicHuffman : public testing::Test, public Decoder {
  protected:
    // References into the inherited trees, not copies: a test that sets nextcount or overwrites
    // block changes what the decoding calls of this object work with.
    std::array<std::uint16_t, TREESIZE>& freq = trees.freq;
    std::array<std::int16_t, TREESIZE>& child = trees.child;
    std::array<std::int16_t, TREESIZE>& parent = trees.parent;
    std::array<std::int16_t, TREESIZE>& block = trees.block;
    std::array<std::int16_t, TREESIZE>& edge = trees.edge;
    std::array<std::int16_t, TREESIZE>& stock = trees.stock;
    std::array<std::int16_t, N_CHAR + NP_DYN>& s_node = trees.s_node;
    int& avail = trees.avail;
    int& n1 = trees.n1;
    int& most_p = trees.most_p;
    std::uint16_t& total_p = trees.total_p;
    std::uint32_t& nn = trees.nn;
    std::uint32_t& nextcount = trees.nextcount;

    void update_c(int s) { trees.update_c(s); }
    void update_p(int s) { trees.update_p(s); }
    void make_new_node(int s) { trees.make_new_node(s); }

    // The 314 symbols are 256 literals and the match lengths 3 to 60, written as length + 253.
    // start_c_dyn takes no arguments, so the limits are set before it.
    void start_qz1_tree() {
        n_max = 314;
        maxmatch = 60;
        start_c_dyn();
    }

    // Lengths beyond the 286 symbols go through an escape, symbol 285. The dictionary width is set
    // before the position tree starts, since it bounds how many position symbols there can be.
    // Both trees draw their block numbers from one pool.
    void start_qz2_trees() {
        n_max = 286;
        maxmatch = 256;
        dicbit = 13;
        start_c_dyn();
        start_p_dyn();
    }

    // The code of the leaf at `position`, root first, as parity bits.
    std::string code_at(int position, int root) {
        // Walks from the leaf up to the root and puts each bit in front of the earlier ones.
        // Siblings sit side by side, the odd position reading as 1. In the first "-qz1-" tree
        // symbol 0 is at 626, reached through 1, 3, 8, 18, 38, 77, 155 and 312, which gives
        // 110001100.
        std::string bits;
        for (int p = position; p != root; p = parent[p])
            bits.insert(bits.begin(), (p & 1) ? '1' : '0');
        return bits;
    }

    // Checks the ordering, sums, links and blocks of the tree at root..last.
    testing::AssertionResult tree_is_sound(int root, int last, std::set<int>* live_blocks) {
        for (int i = root; i <= last; ++i) {
            // A negative child marks a leaf and holds the complement of its symbol. Otherwise it
            // is the higher position of a pair whose other half is c - 1, and both must lie after
            // their parent.
            const int c = child[i];
            if (c < 0) {
                if (s_node[~c] != i) return testing::AssertionFailure() << "s_node of leaf " << i;
            } else {
                if (c <= i || c > last || parent[c] != i || parent[c - 1] != i)
                    return testing::AssertionFailure() << "links of node " << i;
                // The position root stops being a sum once it has children: its weight is pinned
                // at 0xFFFF, so the sum rule is waived for that value alone.
                const bool held_root = i == ROOT_P && freq[i] == 0xFFFF;
                if (!held_root && freq[i] != freq[c] + freq[c - 1])
                    return testing::AssertionFailure() << "weight of node " << i;
            }
            if (i == root) {
                // A root leading a block of its own holds that block.
                if (edge[block[i]] == i && !live_blocks->insert(block[i]).second)
                    return testing::AssertionFailure() << "block number reused at the root";
                continue;
            }
            // The root has a weight of its own (held at 0xFFFF in the position
            // tree) and no block shared with its children.
            const bool root_above = i - 1 == root;
            if (!root_above && freq[i] > freq[i - 1])
                return testing::AssertionFailure() << "order at " << i;
            // A block is a run of neighbours with equal weight, and edge gives its first position.
            // At the start of "-qz1-" the 314 leaves of weight 1 fill positions 313 to 626 as one
            // block with edge 313, while node 312 weighs 2 and belongs to another.
            const bool same_run = !root_above && freq[i] == freq[i - 1];
            if (!root_above && same_run != (block[i] == block[i - 1]))
                return testing::AssertionFailure() << "block boundary at " << i;
            if (block[i] == 0) return testing::AssertionFailure() << "block 0 at " << i;
            if (!same_run) {
                if (edge[block[i]] != i)
                    return testing::AssertionFailure() << "edge of block at " << i;
                if (!live_blocks->insert(block[i]).second)
                    return testing::AssertionFailure() << "block number reused at " << i;
            }
        }
        // A live number there would make the unused position look like a continuation of a block,
        // and the next node added at the end would meet it.
        if (live_blocks->count(block[last + 1]) != 0)
            return testing::AssertionFailure() << "live block just past " << last;
        return testing::AssertionSuccess();
    }

    // Every block number handed out is held by exactly one run of the trees.
    testing::AssertionResult pool_is_balanced(const std::set<int>& live_blocks) {
        // Number 0 is never given to a node, so avail stands one above the count of numbers in
        // use. A leaked or doubly freed number shows up as a difference here.
        if (static_cast<int>(live_blocks.size()) != avail - 1)
            return testing::AssertionFailure()
                   << live_blocks.size() << " blocks in use, " << avail - 1 << " handed out";
        return testing::AssertionSuccess();
    }

    testing::AssertionResult character_tree_is_sound() {
        std::set<int> live;
        // A tree with n_max leaves has 2 * n_max - 1 nodes, so 314 symbols fill positions 0 to
        // 626.
        const auto sound = tree_is_sound(ROOT_C, 2 * n_max - 2, &live);
        return sound ? pool_is_balanced(live) : sound;
    }

    testing::AssertionResult both_trees_are_sound() {
        std::set<int> live;
        auto sound = tree_is_sound(ROOT_C, 2 * n_max - 2, &live);
        // The same set is passed on, so a number held by both trees fails at its second insertion.
        if (sound) sound = tree_is_sound(ROOT_P, most_p, &live);
        return sound ? pool_is_balanced(live) : sound;
    }

    // Weights along the Fibonacci numbers make the position tree a chain deeper
    // than 16 levels.
    void shape_deep_position_tree() {
        // With nextcount at its maximum, decoding adds no symbols of its own and the shape built
        // here stays as it is.
        nextcount = 0xFFFFFFFF;
        std::uint32_t a = 1, b = 2; // symbol 0 already weighs 1
        for (int s = 1; s <= 20; ++s) {
            make_new_node(s);
            // A new symbol already weighs 1, so a - 1 updates bring it to a. The weights run 1, 1,
            // 2, 3, 5, 8 and so on up to 10946 for symbol 20; each subtree weighs about as much as
            // the next leaf, so each merge adds a level.
            for (std::uint32_t i = 1; i < a; ++i) update_p(s);
            const std::uint32_t next = a + b;
            a = b;
            b = next;
        }
    }
};

TEST_F(DynamicHuffman, InitialTreeGivesNineBitCodesToSymbolsUpTo115) {
    start_qz1_tree();
    // 512 is no symbol of this alphabet, so nothing here acts as an escape. The "-qz2-" setup
    // gives 285 instead.
    EXPECT_EQ(n1, 512);
    EXPECT_TRUE(character_tree_is_sound());
    EXPECT_EQ(code_at(s_node[0], ROOT_C), "110001100");
    for (int s = 0; s < 314; ++s) {
        // Symbol s starts at position 626 - s, and the ninth level begins at position 511, hence
        // the limit of 115. The 116 long and 198 short codes fill the code space exactly: 116/512
        // + 198/256 = 1.
        EXPECT_EQ(code_at(s_node[s], ROOT_C).size(), s <= 115 ? 9u : 8u) << "symbol " << s;
    }
}

TEST_F(DynamicHuffman, FirstCodeOfSymbolZeroIsWrittenAndRead) {
    const std::string bytes = encode_symbols({0});
    // The explicit length keeps the zero byte, at which a plain literal would end.
    EXPECT_EQ(bytes, std::string("\xC6\x00", 2)); // 110001100 and padding

    InputStream in(bytes);
    // The input is attached before the start call and the first read, an order the other reading
    // tests keep too.
    in.attach_for_reading(*this);
    decode_start_fix();
    EXPECT_EQ(decode_c_dyn(), 0);
}

// Raising a weight in the middle of a block would break the descending order. Symbol 0 therefore
// first trades places with the block's first leaf, moving from 626 to 313, and only then goes from
// 1 to 2.
TEST_F(DynamicHuffman, FirstUpdateSwapsSymbolZeroWithTheBlockLeader) {
    start_qz1_tree();
    update_c(0);
    EXPECT_EQ(s_node[0], 313);
    EXPECT_EQ(s_node[313], 626); // the leaf that led the block of all leaves
    EXPECT_EQ(code_at(s_node[0], ROOT_C).size(), 8u);
    EXPECT_EQ(freq[ROOT_C], 315);
    EXPECT_TRUE(character_tree_is_sound());
}

TEST_F(DynamicHuffman, RootReaching0x8000RescalesBeforeTheUpdate) {
    start_qz1_tree();
    // The root starts at 314 and gains 1 per update, so 32454 updates bring it to exactly 32768.
    // The rescale waits for the next one.
    for (int i = 0; i < 32454; ++i) update_c('a');
    ASSERT_EQ(freq[ROOT_C], 0x8000);
    EXPECT_EQ(freq[s_node['a']], 32455);

    update_c('a'); // the 32455th symbol
    // Halving rounds up: (32455 + 1) / 2 = 16228, and the pending update adds 1. Rounding up also
    // keeps the 313 leaves of weight 1 from dropping to 0.
    EXPECT_EQ(freq[s_node['a']], 16228 + 1);
    EXPECT_EQ(freq[s_node['b']], 1); // (1 + 1) / 2
    EXPECT_EQ(freq[ROOT_C], 16228 + 313 + 1);
    EXPECT_TRUE(character_tree_is_sound());
}

TEST_F(DynamicHuffman, TreesStaySoundThroughRescalesAndPositionGrowth) {
    std::mt19937 random(7);
    std::geometric_distribution<int> skewed(0.05);
    start_qz2_trees();
    nextcount = 0xFFFFFFFF; // symbols are created here by hand
    for (int s = 1; s < NP_DYN; ++s) {
        make_new_node(s);
        ASSERT_TRUE(both_trees_are_sound()) << "after adding " << s;
    }
    // Each added symbol brings two nodes: the old last leaf moves down beside the new one and its
    // place becomes their parent.
    EXPECT_EQ(most_p, ROOT_P + 2 * (NP_DYN - 1));
    // The character root starts at 286 and about halves at each rescale, so this many updates
    // cross 0x8000 several times. The full check walks both trees, so it runs only on some rounds.
    for (int round = 0; round < 100000; ++round) {
        update_c(skewed(random) % n_max);
        update_p(skewed(random) % NP_DYN);
        if (round % 4999 == 0) {
            ASSERT_TRUE(both_trees_are_sound()) << "round " << round;
        }
    }
}

TEST_F(DynamicHuffman, BothTreesFullOfDistinctWeightsGetDistinctBlocks) {
    // Nearly every node of both trees in a block of its own: more blocks
    // than the character tree's 628 positions.
    start_qz2_trees();
    nextcount = 0xFFFFFFFF;
    for (int s = 1; s < NP_DYN; ++s) make_new_node(s);
    for (int s = 0; s < NP_DYN; ++s) {
        // Position symbol s ends at weight 2s + 1 and, below, character s at s + 1, so the leaves
        // that are updated differ within their tree. The 31125 character updates leave the root at
        // 31411, short of the rescale that would merge weights again.
        for (int i = 0; i < 2 * s; ++i) update_p(s);
    }
    for (int s = 0; s < 250; ++s) {
        for (int i = 0; i < s; ++i) update_c(s);
    }
    ASSERT_TRUE(both_trees_are_sound());
    EXPECT_GT(avail, 628);
}

TEST_F(DynamicHuffman, EncodedSymbolsDecodeThroughRescales) {
    std::mt19937 random(11);
    std::vector<unsigned> symbols;
    // About six in seven symbols are 'e', so one weight dominates while the rest of the alphabet
    // still occurs. Reader and writer must rescale at the same symbol, or the codes after it no
    // longer match.
    for (int i = 0; i < 70000; ++i) symbols.push_back(random() % 7 == 0 ? random() % 314 : 'e');
    const std::string bytes = encode_symbols(symbols);

    InputStream in(bytes);
    in.attach_for_reading(*this);
    decode_start_fix();
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        ASSERT_EQ(decode_c_dyn(), symbols[i]) << "symbol " << i;
    }
}

TEST_F(DynamicHuffman, Qz2EscapeCarriesEightBitsAndUpdatesSymbol285) {
    start_qz2_trees();
    EXPECT_EQ(n1, 285);
    EXPECT_EQ(code_at(s_node[285], ROOT_C), "11100001");

    struct Case {
        unsigned v;
        std::uint16_t value;
    };
    // The value is 285 + v, so 224 gives 509, a match of 256, and 255 gives the largest value,
    // 540. The four bits behind it show that exactly eight were taken.
    for (const Case& c : {Case{0, 285}, Case{224, 509}, Case{255, 540}}) {
        BitWriter bits;
        bits.put_bits("11100001");
        bits.put(8, c.v);
        bits.put_bits("1011");
        InputStream in(bits.bytes());
        in.attach_for_reading(*this);
        dicbit = 13;
        decode_start_dyn();
        EXPECT_EQ(decode_c_dyn(), c.value);
        // The tree learns the escape symbol, not the value it was extended to.
        EXPECT_EQ(freq[s_node[285]], 2);
        EXPECT_EQ(getbits(4), 0b1011) << "bits after the escape";
    }

    // The writer splits values from 285 on the same way.
    const std::vector<unsigned> values{285, 509, 540, 'x', 284, 540};
    // 284 is the last value written without an escape. Repeating 540 checks that both sides still
    // agree after the tree has changed.
    const std::string bytes = encode_symbols(values, true);
    InputStream in(bytes);
    in.attach_for_reading(*this);
    decode_start_dyn();
    for (unsigned v : values) EXPECT_EQ(decode_c_dyn(), v);
}

TEST_F(DynamicHuffman, Qz2SingleLeafPositionTreeThenFirstGrowth) {
    BitWriter bits;
    bits.put(6, 42); // count 64: the tree is one leaf, no code bits
    bits.put(1, 0);  // count 65: symbol 1 exists, at the even position
    bits.put(6, 3);
    bits.put(1, 0); // symbol 1 has moved in front: symbol 0 is now even
    bits.put(6, 63);
    InputStream in(bits.bytes());
    in.attach_for_reading(*this);
    dicbit = 13;
    decode_start_dyn();

    // Growth happens only when count is above nextcount, so 64 adds nothing yet and 65 adds symbol
    // 1. With no code bits read, the position is just the six low bits, 42.
    count = 64;
    EXPECT_EQ(decode_p_dyn(), 42);
    EXPECT_EQ(most_p, ROOT_P);
    EXPECT_EQ(freq[ROOT_P], 1); // a lone leaf is the root and is not walked
    EXPECT_EQ(total_p, 1);

    count = 65;
    EXPECT_EQ(decode_p_dyn(), 64 + 3);
    EXPECT_EQ(most_p, ROOT_P + 2);
    EXPECT_EQ(freq[ROOT_P], 0xFFFF);
    EXPECT_EQ(nextcount, 128u);
    // The same bit 0 now means symbol 0, because the update after the previous read swapped the
    // two leaves: 0 * 64 + 63.
    EXPECT_EQ(decode_p_dyn(), 63);
    EXPECT_TRUE(both_trees_are_sound());
}

TEST_F(DynamicHuffman, PositionTreeIgnoresBlocksLeftByAnEarlierEntry) {
    start_qz2_trees();
    const int next_fresh = stock[avail]; // the block of the first new symbol
    // An earlier entry's position tree left live-looking numbers past the root.
    std::fill(block.begin() + ROOT_P, block.end(), static_cast<std::int16_t>(next_fresh));
    // The fill also hit the root's own block number, so this start has to set it again and must
    // not trust anything beyond the root.
    start_qz2_trees();
    nextcount = 0xFFFFFFFF;
    for (int s = 1; s < 4; ++s) {
        make_new_node(s);
        ASSERT_TRUE(both_trees_are_sound()) << "after adding " << s;
    }
}

TEST_F(DynamicHuffman, PositionAlphabetStopsAtTheDictionarySize) {
    InputStream in(std::string(64, '\0'));
    in.attach_for_reading(*this);
    dicbit = 13;
    decode_start_dyn();
    count = 1u << 20; // far past the dictionary: every symbol at once
    decode_p_dyn();
    // A 13-bit dictionary holds 8192 / 64 = 128 position symbols, which is symbol 0 and 127 added
    // ones. nextcount then goes to its maximum, so no later count can add another.
    EXPECT_EQ(most_p, ROOT_P + 2 * 127);
    EXPECT_EQ(nextcount, 0xFFFFFFFFu);
    EXPECT_TRUE(both_trees_are_sound());
}

TEST_F(DynamicHuffman, PositionCodesLongerThan16BitsAreReadAcrossRefills) {
    start_qz2_trees();
    shape_deep_position_tree();
    std::string deepest;
    int deepest_symbol = 0;
    for (int s = 0; s <= 20; ++s) {
        // Position symbols share s_node with the characters and start at index N_CHAR.
        const std::string code = code_at(s_node[N_CHAR + s], ROOT_P);
        if (code.size() > deepest.size()) {
            deepest = code;
            deepest_symbol = s;
        }
    }
    ASSERT_GT(deepest.size(), 16u);

    BitWriter bits;
    bits.put_bits(deepest.c_str());
    bits.put(6, 5);
    bits.put(8, 0xA5);
    InputStream in(bits.bytes());
    in.attach_for_reading(*this);
    // Starting the decoder resets the trees, so the shape is built a second time. The same updates
    // give the same tree, and the code recorded above stays valid.
    decode_start_dyn();
    shape_deep_position_tree();
    count = 0;
    EXPECT_EQ(decode_p_dyn(), deepest_symbol * 64 + 5);
    EXPECT_EQ(getbits(8), 0xA5);
}

TEST_F(DynamicHuffman, DamagedStreamsStayInsideTheTrees) {
    std::mt19937 random(3);
    for (int method : {1, 2}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::string noise(300, '\0');
            for (char& ch : noise) ch = static_cast<char>(random());
            InputStream in(noise);
            in.attach_for_reading(*this);
            dicbit = 13;
            if (method == 1) {
                decode_start_fix();
            } else {
                decode_start_dyn();
            }
            // count is the decoder's own output counter and drives the growth of the position
            // tree, so it advances as in real decoding: 1 for a literal, c - 253 for a match. That
            // is at least 3, so the loop ends.
            for (count = 0; count < 20000;) {
                const unsigned c = decode_c_dyn();
                ASSERT_LT(c, method == 1 ? 314u : 541u);
                if (c < 256) {
                    ++count;
                    continue;
                }
                const unsigned p = method == 1 ? decode_p_st0() : decode_p_dyn();
                // The bounds are 64 and 128 position symbols of 64 distances each.
                ASSERT_LT(p, method == 1 ? 4096u : 8192u);
                count += c - 253;
            }
        }
    }
}

// Whole entries, through the decoding driver.
struct Decoded {
    std::uint16_t crc;
    std::string bytes;
};

Decoded decode_entry(const std::string& packed, std::uint32_t size, int method) {
    InputStream in(packed);
    OutputStream out;
    const std::uint16_t result = decode_lzhuf(
        in.file(), out.file(), static_cast<std::int32_t>(size),
        static_cast<std::int32_t>(packed.size()), "entry", method, DecodeOptions{.quiet = 1});
    return {result, out.contents()};
}

class DynamicHuffmanFixture : public testing::TestWithParam<const char*> {};

TEST_P(DynamicHuffmanFixture, EntriesDecodeToTheExpectedBytes) {
    make_crctable();
    const auto entries = kiv_test::fixture_entries(GetParam());
    // Without this an empty fixture list would pass with nothing compared.
    ASSERT_FALSE(entries.empty());
    for (const auto& entry : entries) {
        const Decoded decoded =
            decode_entry(entry.packed, entry.original_size, entry.method_number);
        EXPECT_EQ(decoded.bytes, entry.expected) << entry.name;
        EXPECT_EQ(decoded.crc, entry.crc) << entry.name;
    }
}

INSTANTIATE_TEST_SUITE_P(OldMethods, DynamicHuffmanFixture,
                         testing::Values("method01", "method02"));

// Whole inputs through the LZSS encoder with method 1.
std::string encode_method1(const std::string& data) {
    const kiv_test::Encoded e = kiv_test::encode_bytes(1, data);
    EXPECT_EQ(e.unpackable, 0);
    return e.packed;
}

TEST(DynamicHuffmanEncoding, Method1FixtureEntriesAreReproducedByteForByte) {
    make_crctable();
    for (const auto& entry : kiv_test::fixture_entries("method01")) {
        if (entry.original_size == 0) continue; // never passed to the encoder
        EXPECT_EQ(encode_method1(entry.expected), entry.packed) << entry.name;
    }
}

TEST(DynamicHuffmanEncoding, Method1RoundTrips) {
    make_crctable();
    std::mt19937 random(5);
    std::string text;
    const char* words[] = {"alpha ", "beta ", "gamma\n", "delta, ", "epsilon. ", "zeta "};
    while (text.size() < 50000) text += words[random() % 6];
    std::string binary(30000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        // Two of three bytes change only every 97 positions, leaving some repetition between
        // random bytes; the narrowing to char wraps it after 24832.
        binary[i] = static_cast<char>(i % 3 == 0 ? random() : i / 97);
    }
    std::string long_input;
    while (long_input.size() < 600000) {
        long_input += std::string(random() % 200, static_cast<char>(random()));
        // The start stays below 40000 and the text has at least 50000 bytes, so substr never
        // throws.
        long_input += text.substr(random() % 40000, random() % 3000);
    }
    for (const std::string* data : {&text, &binary, &long_input}) {
        const std::string packed = encode_method1(*data);
        ASSERT_LT(packed.size(), data->size());
        const Decoded decoded = decode_entry(packed, static_cast<std::uint32_t>(data->size()), 1);
        // Compared as a truth value so that a failure does not print hundreds of kilobytes.
        EXPECT_TRUE(decoded.bytes == *data) << "input of " << data->size() << " bytes";
        EXPECT_EQ(decoded.crc, update_crc(0, reinterpret_cast<const unsigned char*>(data->data()),
                                          data->size()));
    }
}

} // namespace
