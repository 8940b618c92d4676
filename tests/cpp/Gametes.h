#pragma once
// The gamete a parent passes on in the hand-made family tests: its haplotype `start`,
// switching to the other at each crossover locus (ascending).
#include <cstddef>
#include <vector>

inline std::vector<int> gameteOf(const std::vector<int> (&parent)[2], int start, const std::vector<int>& crossovers) {
    std::vector<int> out(parent[0].size());
    int from = start;
    std::size_t next = 0;
    for (std::size_t l = 0; l < out.size(); ++l) {
        if (next < crossovers.size() && static_cast<int>(l) == crossovers[next]) from = 1 - from, ++next;
        out[l] = parent[from][l];
    }
    return out;
}
