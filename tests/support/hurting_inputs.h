// Inputs built to break an encoder that splits its input: long runs,
// short periods, text, noise, long matches across every split point,
// matches into the bytes past the end of the window, crowded hash chains
// just before the window moves. Shared by the encoder's identity tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kiv_test {

struct HurtingInput {
    std::string name;
    std::string bytes;
};

// Words of a small vocabulary in lines of varying length: text-like data
// with many crowded chains.
inline std::string text_like(std::size_t size, std::uint32_t seed) {
    static const char* const words[] = {
        "the",   "of",       "and",   "a",      "to",     "in",    "is",     "you",    "that",
        "it",    "he",       "was",   "for",    "on",     "are",   "as",     "with",   "his",
        "they",  "I",        "at",    "be",     "this",   "have",  "from",   "or",     "one",
        "had",   "by",       "word",  "but",    "not",    "what",  "all",    "were",   "we",
        "when",  "your",     "can",   "said",   "there",  "use",   "an",     "each",   "which",
        "she",   "do",       "how",   "their",  "if",     "will",  "up",     "other",  "about",
        "out",   "many",     "then",  "them",   "these",  "so",    "some",   "her",    "would",
        "make",  "like",     "him",   "into",   "time",   "has",   "look",   "two",    "more",
        "write", "go",       "see",   "number", "no",     "way",   "could",  "people", "my",
        "than",  "first",    "water", "been",   "call",   "who",   "oil",    "its",    "now",
        "find",  "long",     "down",  "day",    "did",    "get",   "come",   "made",   "may",
        "part",  "#include", "int",   "return", "static", "const", "struct", "void",   "unsigned"};
    std::mt19937 rng(seed);
    std::string out;
    std::size_t line = 0;
    while (out.size() < size) {
        out += words[rng() % (sizeof words / sizeof words[0])];
        line += 1;
        if (rng() % 9 == 0 || line > 12) {
            out += '\n';
            line = 0;
        } else {
            out += ' ';
        }
    }
    out.resize(size);
    return out;
}

inline std::string noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

inline std::string periodic(std::size_t size, const std::string& period) {
    std::string out;
    out.reserve(size + period.size());
    while (out.size() < size) out += period;
    out.resize(size);
    return out;
}

// A random block copied again and again with a byte changed now and then:
// matches of the longest length everywhere, so that any split point falls
// inside one.
inline std::string long_matches(std::size_t size, std::size_t block, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const std::string base = noise(block, seed ^ 0x5eed);
    std::string out;
    while (out.size() < size) {
        std::string copy = base;
        copy[rng() % copy.size()] = static_cast<char>(rng());
        out += copy;
    }
    out.resize(size);
    return out;
}

// Runs of one byte whose lengths vary, between short noisy stretches.
inline std::string runs(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < size) {
        out.append(1 + rng() % 3000, static_cast<char>('a' + rng() % 3));
        out += noise(1 + rng() % 8, rng());
    }
    out.resize(size);
    return out;
}

// One trigram repeated hundreds of times at the end of every window, so
// its chain is crowded (and flagged) just before each slide, with noise
// in between.
inline std::string crowded_before_slides(std::size_t size, std::size_t dicsiz, std::uint32_t seed) {
    std::string out = noise(size, seed);
    for (std::size_t end = dicsiz; end <= size; end += dicsiz) {
        const std::size_t start = end > 2400 ? end - 2400 : 0;
        for (std::size_t i = start; i + 4 <= end; i += 4) {
            out[i] = 'x';
            out[i + 1] = 'y';
            out[i + 2] = 'z';
        }
    }
    return out;
}

// Period-2 data ending a few bytes after a window boundary: the window past
// the end of the input still holds earlier bytes of the same pattern, so
// comparisons run on into them.
inline std::string stale_tail(std::size_t dicsiz, std::size_t windows, std::size_t extra) {
    return periodic(windows * dicsiz + extra, "ab") + "ba";
}

// The whole set for a window of `dicsiz` bytes and split points every
// `segment` bytes; sizes stay near a few segments.
inline std::vector<HurtingInput> hurting_inputs(std::size_t dicsiz, std::size_t segment) {
    const std::size_t size = 3 * segment + segment / 2 + 7;
    std::vector<HurtingInput> inputs = {
        {"run", std::string(size, 'a')},
        {"runs", runs(size, 1)},
        {"period2", periodic(size, "ab")},
        {"period3", periodic(size, "abc")},
        {"text", text_like(size, 2)},
        {"noise", noise(size, 3)},
        {"long_matches", long_matches(size, 700, 4)},
        {"long_matches_far", long_matches(size, dicsiz - 300, 5)},
        {"crowded", crowded_before_slides(size, dicsiz, 6)},
        {"stale_tail", stale_tail(dicsiz, 2 * segment / dicsiz + 1, 5)},
        {"stale_tail_text", text_like(2 * segment, 7) + periodic(dicsiz + 3, "ab")},
    };
    // Text with noise and runs in between, then all of them joined.
    std::string mixed;
    for (std::uint32_t k = 0; mixed.size() < size; ++k) {
        mixed += text_like(segment / 3, 10 + k);
        mixed += noise(segment / 7, 20 + k);
        mixed += std::string(segment / 5, static_cast<char>(k));
        mixed += periodic(segment / 4, k % 2 ? "xy" : "xyz");
    }
    inputs.push_back({"mixed", mixed});
    return inputs;
}

// Sizes on both sides of every size that matters to a splitting encoder:
// the window, the split size and small multiples of each.
inline std::vector<std::size_t> boundary_sizes(std::size_t dicsiz, std::size_t segment,
                                               std::size_t maxmatch) {
    std::vector<std::size_t> sizes;
    for (std::size_t base : {dicsiz, 2 * dicsiz, segment, segment + dicsiz,
                             segment + dicsiz + maxmatch, 2 * segment, 2 * segment + dicsiz}) {
        for (std::size_t delta : {0, 1, 2, 3, 255, 256, 257}) {
            sizes.push_back(base + delta);
            if (base > delta) sizes.push_back(base - delta);
        }
    }
    return sizes;
}

} // namespace kiv_test
