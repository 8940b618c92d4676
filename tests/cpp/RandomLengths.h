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
