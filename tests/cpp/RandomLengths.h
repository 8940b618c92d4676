#pragma once
// Vector lengths for the random reference tests: around the 64-locus block
// boundaries, then random ones.
#include <cstddef>
#include <random>
#include <vector>

inline std::vector<std::size_t> testLengths(std::mt19937& random) {
    std::vector<std::size_t> lengths = {0, 1, 2, 63, 64, 65, 127, 128, 129, 191, 192, 193};
    std::uniform_int_distribution<std::size_t> pick(0, 400);
    for (int i = 0; i < 24; ++i) {
        lengths.push_back(pick(random));
    }
    return lengths;
}

/// A copy of `written` with none, a few (2%) or half of its codes replaced by those
/// `drawReplacements()` gives, for comparing two vectors that mostly agree.
struct Mutated {
    std::vector<int> codes;
    int rate;  ///< percent of loci replaced
};

template <class DrawReplacements>
Mutated mutateSome(std::mt19937& random, const std::vector<int>& written, DrawReplacements drawReplacements) {
    std::uniform_int_distribution<int> percent(0, 99);
    Mutated result{written, std::vector<int>{0, 2, 50}[static_cast<std::size_t>(percent(random) % 3)]};
    const std::vector<int> replacements = drawReplacements();
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (percent(random) < result.rate) {
            result.codes[i] = replacements[i];
        }
    }
    return result;
}
