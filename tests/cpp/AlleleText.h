#pragma once
// Haplotypes written as text in the tests: one character per locus, '0', '1', or '.'
// for missing.
#include <string>
#include <vector>

#include <quillmarnative/genotypes/Haplotype.h>

inline quillmarpython::Haplotype haplotypeOf(const std::string& alleles, int weight = 0) {
    std::vector<int> codes;
    for (char c : alleles) codes.push_back(c == '.' ? 9 : c - '0');
    return quillmarpython::Haplotype(codes, 0, weight);
}

inline std::string allelesOf(const quillmarpython::Haplotype& h) {
    std::string alleles;
    for (int l = 0; l < h.getLength(); ++l) alleles += h.missing[l] ? '.' : (h.phase[l] ? '1' : '0');
    return alleles;
}
