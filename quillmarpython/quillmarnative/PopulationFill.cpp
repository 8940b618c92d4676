/*
 * Fills unknown alleles and genotype codes by comparing bit-packed rows, 64 loci per word, with
 * well-known haplotypes of other owners. Both entry points check the lengths, pick the library
 * rows, unpack the bitsets into words, walk the windows of windowsOf and write the bitsets back at
 * the end. The haplotype fill works on one shared matrix, so alleles filled early take part in
 * later comparisons, and the result depends on the order of windows and haplotypes. The genotype
 * fill leaves its library unchanged and carries filled codes just from window to window of the
 * same genotype.
 */
#include <quillmarnative/PopulationFill.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>

#include <quillmarnative/BitPairs.h>
#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

namespace {

using Word = std::uint64_t;

int popcount(Word w) { return __builtin_popcountll(w); }

// Words come out lowest loci first, and dynamic_bitset keeps the unused bits of the last block
// zero, so equal vectors give equal words.
std::vector<Word> wordsOf(const Bitset& bits) {
    std::vector<Word> words;
    words.reserve(bits.num_blocks());
    boost::to_block_range(bits, std::back_inserter(words));
    return words;
}

// The constructor takes whole words, so the resize cuts off the padding: 70 loci arrive as 128
// bits and shrink to 70.
Bitset bitsOf(const std::vector<Word>& words, std::size_t length) {
    Bitset bits(words.begin(), words.end());
    bits.resize(length);
    return bits;
}

/// Allele and known-mask words of a set of equally long vectors, row after row.
struct WordMatrix {
    // Words per row, set again by each add. Row offsets hold as long as all rows are equally long,
    // which both callers check before adding.
    std::size_t words = 0;
    std::vector<Word> allele;
    std::vector<Word> known;

    const Word* alleleRow(std::size_t row) const { return allele.data() + row * words; }
    const Word* knownRow(std::size_t row) const { return known.data() + row * words; }
    Word* alleleRow(std::size_t row) { return allele.data() + row * words; }
    Word* knownRow(std::size_t row) { return known.data() + row * words; }

    void add(const Haplotype& h) {
        const std::vector<Word> phase = wordsOf(h.phase);
        const std::vector<Word> missing = wordsOf(h.missing);
        words = phase.size();
        allele.insert(allele.end(), phase.begin(), phase.end());
        // The complement also sets the bits past the last locus, so known words need masking with
        // validMasks before they are counted or compared.
        for (std::size_t w = 0; w < missing.size(); ++w) known.push_back(~missing[w]);
    }
};

/// Masks of the valid loci of each word (the last word may be partial).
std::vector<Word> validMasks(std::size_t loci) {
    std::vector<Word> masks((loci + 63) / 64, ~Word(0));
    // For 130 loci there are three words and the last mask is binary 11. A multiple of 64 must
    // skip this line, since a shift by 0 would give an empty mask for a full word.
    if (loci % 64 != 0) masks.back() = (Word(1) << (loci % 64)) - 1;
    return masks;
}

// Half-open range of word indices: `end` is one past the last word.
struct Window {
    std::size_t begin;
    std::size_t end;
};

/// The windows of every length in `windowWords`, each length at offsets 0 and half a window.
std::vector<Window> windowsOf(std::size_t words, const std::vector<int>& windowWords) {
    // With 10 words and length 4 the result is [0,4), [4,8), [8,10), then [0,2), [2,6), [6,10).
    // The shifted set covers stretches that the first one cuts at its borders.
    std::vector<Window> windows;
    for (int length : windowWords) {
        if (length < 1) continue;
        const std::size_t size = static_cast<std::size_t>(length);
        const std::vector<std::size_t> offsets = size > 1 ? std::vector<std::size_t>{0, size / 2}
                                                          : std::vector<std::size_t>{0};
        for (std::size_t offset : offsets) {
            // A shift at or beyond the row's end is dropped, because the leading window {0,
            // offset} would repeat the whole row or run past it.
            if (offset > 0 && offset >= words) continue;
            if (offset > 0) windows.push_back({0, offset});
            for (std::size_t begin = offset; begin < words; begin += size) {
                windows.push_back({begin, std::min(words, begin + size)});
            }
        }
    }
    return windows;
}

// Returns indices into `haplotypes`, in ascending order. With a limit of 0.01 and 1000 loci, 10
// missing alleles still qualify and 11 do not.
std::vector<std::size_t> libraryRows(const std::vector<const Haplotype*>& haplotypes, double maxMissing) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < haplotypes.size(); ++i) {
        const Haplotype& h = *haplotypes[i];
        const int length = h.getLength();
        if (length > 0 && static_cast<double>(h.missing.count()) <= maxMissing * length) rows.push_back(i);
    }
    return rows;
}

}  // namespace

long long fillHaplotypesFromPopulation(const std::vector<Haplotype*>& haplotypes, const std::vector<int>& owner,
                                       const PopulationOptions& options) {
    if (owner.size() != haplotypes.size()) {
        throw new InvalidDataException("population fill: one owner per haplotype is needed");
    }
    if (haplotypes.empty()) return 0;
    const std::size_t loci = haplotypes.front()->getLength();
    for (const Haplotype* h : haplotypes) bitpairs::requireSameLength(static_cast<int>(loci), h->getLength());
    const std::vector<const Haplotype*> constant(haplotypes.begin(), haplotypes.end());
    // Membership is settled before any filling, so a haplotype that becomes well known along the
    // way does not join the library.
    const std::vector<std::size_t> library = libraryRows(constant, options.libraryMaxMissing);

    WordMatrix all;
    for (const Haplotype* h : haplotypes) all.add(*h);
    const std::vector<Word> valid = validMasks(loci);
    const std::size_t words = valid.size();
    for (std::size_t row = 0; row < haplotypes.size(); ++row) {
        // Without this, 70 loci would leave 58 padding bits in the second word counted as known,
        // and that word would never equal its valid mask.
        for (std::size_t w = 0; w < words; ++w) all.knownRow(row)[w] &= valid[w];
    }
    std::vector<std::size_t> queries;
    for (std::size_t i = 0; i < haplotypes.size(); ++i) {
        if (haplotypes[i]->missing.any()) queries.push_back(i);
    }

    long long filled = 0;
    for (const Window& window : windowsOf(words, options.windowWords)) {
        for (std::size_t q : queries) {
            Word* qAllele = all.alleleRow(q);
            Word* qKnown = all.knownRow(q);
            int known = 0;
            bool open = false;
            for (std::size_t w = window.begin; w < window.end; ++w) {
                known += popcount(qKnown[w]);
                open = open || (qKnown[w] != valid[w]);
            }
            // The overlap with a library row cannot exceed the query's own known count, so too
            // sparse a window is dropped before the library is scanned.
            if (!open || known < options.minOverlap) continue;
            // Word-wise consensus: loci where some match carries 1, and where some carries 0.
            std::vector<Word> anyOne(window.end - window.begin, 0);
            std::vector<Word> anyZero(window.end - window.begin, 0);
            bool matched = false;
            for (std::size_t r : library) {
                // This also keeps a query that is itself in the library from matching its own row.
                if (owner[r] == owner[q]) continue;
                const Word* rAllele = all.alleleRow(r);
                const Word* rKnown = all.knownRow(r);
                int overlap = 0;
                bool agrees = true;
                for (std::size_t w = window.begin; w < window.end && agrees; ++w) {
                    const Word both = qKnown[w] & rKnown[w];
                    // A difference counts just where both alleles are known. The loop stops at the
                    // first conflict, leaving `overlap` partial, which is harmless because a
                    // conflicting row is rejected anyway.
                    agrees = ((qAllele[w] ^ rAllele[w]) & both) == 0;
                    overlap += popcount(both);
                }
                if (!agrees || overlap < options.minOverlap) continue;
                matched = true;
                for (std::size_t w = window.begin; w < window.end; ++w) {
                    anyOne[w - window.begin] |= rAllele[w] & rKnown[w];
                    anyZero[w - window.begin] |= ~rAllele[w] & rKnown[w];
                }
            }
            if (!matched) continue;
            for (std::size_t w = window.begin; w < window.end; ++w) {
                const Word one = anyOne[w - window.begin];
                const Word zero = anyZero[w - window.begin];
                // The exclusive or keeps loci where the matches that know the allele agree:
                // carriers 1 and 1 fill a 1, while 1 and 0 set both masks and cancel out. If no
                // match knows the locus, both masks are 0 and it stays missing.
                const Word fill = ~qKnown[w] & valid[w] & (one ^ zero);
                filled += popcount(fill);
                // Clear first, then set, since the stored bit under a missing allele may be either
                // value. Marking the loci known makes them count as evidence from here on.
                qAllele[w] = (qAllele[w] & ~fill) | (one & fill);
                qKnown[w] |= fill;
            }
        }
    }
    for (std::size_t q : queries) {
        std::vector<Word> allele(all.alleleRow(q), all.alleleRow(q) + words);
        std::vector<Word> missing(words);
        for (std::size_t w = 0; w < words; ++w) missing[w] = ~all.knownRow(q)[w] & valid[w];
        haplotypes[q]->phase = bitsOf(allele, loci);
        haplotypes[q]->missing = bitsOf(missing, loci);
    }
    return filled;
}

long long fillGenotypesFromPopulation(const std::vector<Genotype*>& genotypes, const std::vector<int>& genotypeOwner,
                                      const std::vector<const Haplotype*>& haplotypes, const std::vector<int>& owner,
                                      const PopulationOptions& options) {
    if (genotypeOwner.size() != genotypes.size() || owner.size() != haplotypes.size()) {
        throw new InvalidDataException("population fill: one owner per genotype and per haplotype is needed");
    }
    if (genotypes.empty() || haplotypes.empty()) return 0;
    const std::size_t loci = haplotypes.front()->getLength();
    for (const Haplotype* h : haplotypes) bitpairs::requireSameLength(static_cast<int>(loci), h->getLength());
    for (const Genotype* g : genotypes) bitpairs::requireSameLength(static_cast<int>(loci), g->getLength());
    const std::vector<std::size_t> library = libraryRows(haplotypes, options.libraryMaxMissing);
    WordMatrix lib;
    // Rows here are numbered by position in `library`, not in `haplotypes`, so owners must be
    // looked up through library[r].
    for (std::size_t r : library) lib.add(*haplotypes[r]);
    const std::vector<Word> valid = validMasks(loci);
    const std::size_t words = valid.size();

    long long filled = 0;
    for (std::size_t gi = 0; gi < genotypes.size(); ++gi) {
        Genotype& g = *genotypes[gi];
        if (static_cast<std::size_t>(g.countNotMissing()) == loci) continue;
        std::vector<Word> homo = wordsOf(g.homo);
        std::vector<Word> additional = wordsOf(g.additional);
        for (const Window& window : windowsOf(words, options.windowWords)) {
            const std::size_t n = window.end - window.begin;
            std::vector<Word> hom(n), homAllele(n), het(n), missing(n);
            int known = 0;
            for (std::size_t w = 0; w < n; ++w) {
                const std::size_t at = window.begin + w;
                // Decodes the two bits per locus: homo set means homozygous with the allele in
                // `additional`, both clear means heterozygous, and `additional` alone means
                // missing. This is redone per window so that it sees codes filled by earlier ones.
                hom[w] = homo[at] & valid[at];
                homAllele[w] = homo[at] & additional[at];
                het[w] = ~homo[at] & ~additional[at] & valid[at];
                missing[w] = ~homo[at] & additional[at] & valid[at];
                known += popcount(hom[w] | het[w]);
            }
            bool open = std::any_of(missing.begin(), missing.end(), [](Word w) { return w != 0; });
            if (!open || known < options.minOverlap) continue;
            // Distinct library haplotypes complete in the window and never opposite a homozygous call.
            std::unordered_map<std::string, std::size_t> distinct;
            std::vector<std::size_t> candidates;
            for (std::size_t r = 0; r < library.size(); ++r) {
                if (owner[library[r]] == genotypeOwner[gi]) continue;
                const Word* a = lib.alleleRow(r) + window.begin;
                const Word* k = lib.knownRow(r) + window.begin;
                bool fits = true;
                for (std::size_t w = 0; w < n && fits; ++w) {
                    // Candidates must be complete inside this window, so a library haplotype with
                    // a gap elsewhere still takes part here.
                    fits = (k[w] & valid[window.begin + w]) == valid[window.begin + w] &&
                           ((a[w] ^ homAllele[w]) & hom[w]) == 0;
                }
                if (!fits) continue;
                // The raw allele words serve as key, with an explicit length because they may
                // contain zero bytes. The first row of each pattern is kept, which spares the pair
                // loop repeated work.
                std::string key(reinterpret_cast<const char*>(a), n * sizeof(Word));
                if (distinct.emplace(std::move(key), r).second) candidates.push_back(r);
            }
            // The pair loop grows with the square of the candidates: 256 of them already give
            // 32896 pairs.
            if (candidates.empty() || static_cast<int>(candidates.size()) > options.maxCandidates) continue;
            std::vector<Word> andHet(n, ~Word(0)), orHet(n, 0), andBoth(n, ~Word(0)), orBoth(n, 0);
            bool paired = false;
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                const Word* a = lib.alleleRow(candidates[i]) + window.begin;
                // Starting at i pairs a haplotype with itself, which can explain a window without
                // heterozygous calls.
                for (std::size_t j = i; j < candidates.size(); ++j) {
                    const Word* b = lib.alleleRow(candidates[j]) + window.begin;
                    bool explains = true;
                    // Heterozygous loci are all that needs testing, since each candidate already
                    // carries the called allele at the homozygous ones.
                    for (std::size_t w = 0; w < n && explains; ++w) explains = ((a[w] ^ b[w]) & het[w]) == het[w];
                    if (!explains) continue;
                    paired = true;
                    for (std::size_t w = 0; w < n; ++w) {
                        andHet[w] &= a[w] ^ b[w];
                        orHet[w] |= a[w] ^ b[w];
                        andBoth[w] &= a[w] & b[w];
                        orBoth[w] |= a[w] & b[w];
                    }
                }
            }
            if (!paired) continue;
            for (std::size_t w = 0; w < n; ++w) {
                const std::size_t at = window.begin + w;
                // An AND equal to its OR means that all pairs gave the same bit. Both tests are
                // needed: pairs giving codes 0 and 2 agree on not being heterozygous, but differ
                // in andBoth and orBoth, so the call stays missing.
                const Word fill = missing[w] & ~(andHet[w] ^ orHet[w]) & ~(andBoth[w] ^ orBoth[w]);
                if (fill == 0) continue;
                filled += popcount(fill);
                // Code 1 -> (0, 0); code 0 -> (1, 0); code 2 -> (1, 1).
                const Word isHet = fill & andHet[w];
                const Word isHom = fill & ~andHet[w];
                homo[at] = (homo[at] & ~fill) | isHom;
                // A missing call has this bit set, so it must be cleared for codes 0 and 1 and set
                // again just for code 2.
                additional[at] = (additional[at] & ~fill) | (isHom & andBoth[w]);
                (void)isHet;
            }
        }
        g.homo = bitsOf(homo, loci);
        g.additional = bitsOf(additional, loci);
    }
    return filled;
}

}  // namespace quillmarpython
