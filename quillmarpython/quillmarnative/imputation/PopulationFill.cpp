/*
 * Copies alleles into gaps from other animals' well-known haplotypes, using bit arithmetic on
 * whole 64-locus words. Both entry points check lengths, unpack the bitsets into words, pick the
 * library rows, walk the windows in the order `windowsOf` lists them, and pack the result back
 * only after the last window. What one window fills counts as known in the next. The haplotype
 * fill keeps queries and library in one shared matrix, so its fills also reach later matches; the
 * pair fill reads a library copied before the first animal is changed.
 */
#include <quillmarnative/imputation/PopulationFill.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>

#include <quillmarnative/bits/BitPairs.h>
#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

namespace {

using Word = std::uint64_t;

int popcount(Word w) { return __builtin_popcountll(w); }

/// Allele and known-mask words of a set of equally long vectors, row after row.
struct WordMatrix {
    // Row stride, zero until the first `add`; every row must have this many words for the row
    // pointers to be right.
    std::size_t words = 0;
    std::vector<Word> allele;
    // A set bit means the allele is known, the inverse of `Haplotype::missing`.
    std::vector<Word> known;

    const Word* alleleRow(std::size_t row) const { return allele.data() + row * words; }
    const Word* knownRow(std::size_t row) const { return known.data() + row * words; }
    Word* alleleRow(std::size_t row) { return allele.data() + row * words; }
    Word* knownRow(std::size_t row) { return known.data() + row * words; }

    void add(const Haplotype& h) {
        const std::vector<Word> phase = blocksOf(h.phase);
        const std::vector<Word> missing = blocksOf(h.missing);
        // Each call overwrites the stride, so haplotypes of different lengths would shift all
        // rows; both callers check the lengths first. Adding can also reallocate the vectors, so
        // take row pointers only after the last `add`.
        words = phase.size();
        allele.insert(allele.end(), phase.begin(), phase.end());
        // The inversion can also set the bits past the last locus, so users of `known` have to
        // mask them with `validMasks`.
        for (std::size_t w = 0; w < missing.size(); ++w) known.push_back(~missing[w]);
    }
};

/// Masks of the valid loci of each word (the last word may be partial).
std::vector<Word> validMasks(std::size_t loci) {
    std::vector<Word> masks((loci + 63) / 64, ~Word(0));
    // For 130 loci there are 3 words and the last mask is (1 << 2) - 1 = 3. A multiple of 64 keeps
    // the full last mask, and zero loci give an empty vector, on which `back()` must not be
    // called.
    if (loci % 64 != 0) masks.back() = (Word(1) << (loci % 64)) - 1;
    return masks;
}

// A half-open range of word indices, not of loci.
struct Window {
    std::size_t begin;
    std::size_t end;
};

/// The windows of every length in `windowWords`, each length at offsets 0 and half a window.
std::vector<Window> windowsOf(std::size_t words, const std::vector<int>& windowWords) {
    // With 5 words and length 4, offset 0 gives [0,4) and [4,5), and offset 2 gives [0,2) and
    // [2,5). The shifted set lets a match span a border of the first set.
    std::vector<Window> windows;
    for (int length : windowWords) {
        if (length < 1) continue;
        const std::size_t size = static_cast<std::size_t>(length);
        // Half of a one-word window rounds down to 0, which would list the same windows twice.
        const std::vector<std::size_t> offsets = size > 1 ? std::vector<std::size_t>{0, size / 2}
                                                          : std::vector<std::size_t>{0};
        for (std::size_t offset : offsets) {
            // The leading piece [0, offset) would otherwise cover all words again or run past the
            // end.
            if (offset > 0 && offset >= words) continue;
            if (offset > 0) windows.push_back({0, offset});
            for (std::size_t begin = offset; begin < words; begin += size) {
                windows.push_back({begin, std::min(words, begin + size)});
            }
        }
    }
    return windows;
}

std::vector<std::size_t> libraryRows(const std::vector<const Haplotype*>& haplotypes, double maxMissing,
                                     const std::vector<char>& eligible) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < haplotypes.size(); ++i) {
        if (!eligible.empty() && !eligible[i]) continue;
        const Haplotype& h = *haplotypes[i];
        const int length = h.getLength();
        // With a share of 0.01 and 1050 loci the limit is 10.5, so 10 missing alleles are accepted
        // and 11 are not. Empty haplotypes are left out.
        if (length > 0 && static_cast<double>(h.missing.count()) <= maxMissing * length) rows.push_back(i);
    }
    return rows;
}

/// For each row, the other row of the same owner (the row itself when there is none).
std::vector<std::size_t> partnersOf(const std::vector<int>& owner) {
    std::vector<std::size_t> partner(owner.size());
    std::unordered_map<int, std::size_t> seen;
    for (std::size_t i = 0; i < owner.size(); ++i) {
        partner[i] = i;
        // `seen` keeps the first row of each owner; when `emplace` finds one, the two rows are
        // linked both ways. Owners {7, 7, 9} give partners {1, 0, 2}. The links are mutual only
        // while an owner has at most two rows.
        const auto [at, first] = seen.emplace(owner[i], i);
        if (!first) {
            partner[i] = at->second;
            partner[at->second] = i;
        }
    }
    return partner;
}

/// Known alleles of row `q` in the window that tell it from its partner: not those the
/// partner carries too (at a homozygous locus either haplotype would match alike).
std::vector<Word> tellingAlleles(const WordMatrix& all, std::size_t q, std::size_t p, const Window& window) {
    std::vector<Word> telling(window.end - window.begin);
    for (std::size_t w = window.begin; w < window.end; ++w) {
        // Shared loci are those the partner knows with the same allele. If q carries 1, 0, 1 and
        // its partner 1, 1, unknown, only the last two loci tell them apart. A row without a
        // partner must not be compared with itself, or nothing would be left.
        const Word shared = p == q ? 0 : all.knownRow(p)[w] & ~(all.alleleRow(q)[w] ^ all.alleleRow(p)[w]);
        telling[w - window.begin] = all.knownRow(q)[w] & ~shared;
    }
    return telling;
}

}  // namespace

// Windows form the outer loop and queries the inner one, so a row filled in a window is already
// fuller when later queries match against it. The result can therefore depend on the order of the
// haplotypes.
long long fillHaplotypesFromPopulation(const std::vector<Haplotype*>& haplotypes, const std::vector<int>& owner,
                                       const PopulationOptions& options, const std::vector<char>& eligible) {
    if (owner.size() != haplotypes.size()) {
        throw new InvalidDataException("population fill: one owner per haplotype is needed");
    }
    if (haplotypes.empty()) return 0;
    const std::size_t loci = haplotypes.front()->getLength();
    for (const Haplotype* h : haplotypes) bitpairs::requireSameLength(static_cast<int>(loci), h->getLength());
    const std::vector<const Haplotype*> constant(haplotypes.begin(), haplotypes.end());
    // Membership is settled before any filling: a haplotype that becomes nearly complete later
    // does not join the library.
    const std::vector<std::size_t> library = libraryRows(constant, options.libraryMaxMissing, eligible);

    WordMatrix all;
    for (const Haplotype* h : haplotypes) all.add(*h);
    const std::vector<Word> valid = validMasks(loci);
    const std::size_t words = valid.size();
    for (std::size_t row = 0; row < haplotypes.size(); ++row) {
        // Without this, padding bits would count as known alleles and the `qKnown[w] != valid[w]`
        // test would see a complete last word as open.
        for (std::size_t w = 0; w < words; ++w) all.knownRow(row)[w] &= valid[w];
    }
    std::vector<std::size_t> queries;
    for (std::size_t i = 0; i < haplotypes.size(); ++i) {
        if (haplotypes[i]->missing.any()) queries.push_back(i);
    }
    const std::vector<std::size_t> partner = partnersOf(owner);

    long long filled = 0;
    for (const Window& window : windowsOf(words, options.windowWords)) {
        for (std::size_t q : queries) {
            Word* qAllele = all.alleleRow(q);
            Word* qKnown = all.knownRow(q);
            // Recomputed for each window, because earlier fills may have changed both this row and
            // its partner.
            const std::vector<Word> telling = tellingAlleles(all, q, partner[q], window);
            int known = 0;
            bool open = false;
            for (std::size_t w = window.begin; w < window.end; ++w) {
                known += popcount(telling[w - window.begin]);
                open = open || (qKnown[w] != valid[w]);
            }
            // `known` is an upper limit for the overlap with any library row, so too small a value
            // rules out every match before the library is scanned.
            if (!open || known < options.minOverlap) continue;
            // Word-wise consensus: loci where some match carries 1, and where some carries 0.
            std::vector<Word> anyOne(window.end - window.begin, 0);
            std::vector<Word> anyZero(window.end - window.begin, 0);
            bool matched = false;
            for (std::size_t r : library) {
                if (owner[r] == owner[q]) continue;
                const Word* rAllele = all.alleleRow(r);
                const Word* rKnown = all.knownRow(r);
                int overlap = 0;
                bool agrees = true;
                for (std::size_t w = window.begin; w < window.end && agrees; ++w) {
                    const Word both = qKnown[w] & rKnown[w];
                    // Agreement is tested on all alleles both rows know, while only the telling
                    // ones count towards the overlap. A conflict at an allele shared with the
                    // partner still rejects the row.
                    agrees = ((qAllele[w] ^ rAllele[w]) & both) == 0;
                    overlap += popcount(both & telling[w - window.begin]);
                }
                if (!agrees || overlap < options.minOverlap) continue;
                matched = true;
                for (std::size_t w = window.begin; w < window.end; ++w) {
                    // A row adds evidence only where it knows the allele; elsewhere it sets
                    // neither mask and so cannot block a fill.
                    anyOne[w - window.begin] |= rAllele[w] & rKnown[w];
                    anyZero[w - window.begin] |= ~rAllele[w] & rKnown[w];
                }
            }
            if (!matched) continue;
            for (std::size_t w = window.begin; w < window.end; ++w) {
                const Word one = anyOne[w - window.begin];
                const Word zero = anyZero[w - window.begin];
                // The XOR keeps loci where exactly one allele was seen. One = 1 and zero = 0 fills
                // a 1; both set is a conflict and neither set means no match knows the locus, so
                // both stay open for a later window. Known alleles are never overwritten.
                const Word fill = ~qKnown[w] & valid[w] & (one ^ zero);
                filled += popcount(fill);
                qAllele[w] = (qAllele[w] & ~fill) | (one & fill);
                qKnown[w] |= fill;
            }
        }
    }
    for (std::size_t q : queries) {
        // Only the queries are written back; the other rows had nothing missing and were not
        // changed.
        std::vector<Word> allele(all.alleleRow(q), all.alleleRow(q) + words);
        std::vector<Word> missing(words);
        for (std::size_t w = 0; w < words; ++w) missing[w] = ~all.knownRow(q)[w] & valid[w];
        haplotypes[q]->phase = bitsetOf(allele, loci);
        haplotypes[q]->missing = bitsetOf(missing, loci);
    }
    return filled;
}

namespace {

/// Distinct library windows complete in the window, never opposite a homozygous call
/// and agreeing with the known alleles of one haplotype of the query.
std::vector<std::size_t> pairCandidates(const WordMatrix& lib, const std::vector<int>& libOwner, int queryOwner,
                                        const Window& window, const std::vector<Word>& valid,
                                        const std::vector<Word>& hom, const std::vector<Word>& homAllele,
                                        const std::vector<Word>& known, const std::vector<Word>& allele) {
    // `hom`, `homAllele`, `known` and `allele` are indexed from the start of the window, whereas
    // `valid` and the library rows are indexed from the start of the haplotype.
    const std::size_t n = window.end - window.begin;
    std::unordered_map<std::string, std::size_t> distinct;
    std::vector<std::size_t> candidates;
    for (std::size_t r = 0; r < libOwner.size(); ++r) {
        if (libOwner[r] == queryOwner) continue;
        const Word* a = lib.alleleRow(r) + window.begin;
        const Word* k = lib.knownRow(r) + window.begin;
        bool fits = true;
        for (std::size_t w = 0; w < n && fits; ++w) {
            const Word v = valid[window.begin + w];
            fits = (k[w] & v) == v && ((a[w] ^ homAllele[w]) & hom[w]) == 0 && ((a[w] ^ allele[w]) & known[w]) == 0;
        }
        if (!fits) continue;
        // The key is the window's raw allele words. A duplicate would leave the consensus
        // unchanged but would count towards `maxCandidates` and lengthen the pair loop.
        std::string key(reinterpret_cast<const char*>(a), n * sizeof(Word));
        if (distinct.emplace(std::move(key), r).second) candidates.push_back(r);
    }
    return candidates;
}

// Collects the AND and OR of all words added; they are equal only at bits where every word had the
// same value, and there `andBits` holds that value. Adding 1 and 1 agrees on 1, while adding 1 and
// 0 gives AND 0, OR 1 and no agreement. Before any `add`, no bit agrees.
struct Consensus {
    std::vector<Word> andBits, orBits;
    explicit Consensus(std::size_t n) : andBits(n, ~Word(0)), orBits(n, 0) {}
    void add(std::size_t w, Word bits) {
        andBits[w] &= bits;
        orBits[w] |= bits;
    }
    Word agreed(std::size_t w) const { return ~(andBits[w] ^ orBits[w]); }
};

}  // namespace

// Each animal is matched against the library copy, so its result does not depend on animals filled
// before it. The returned count covers genotype codes only; alleles filled at loci already called
// are not included.
long long fillPairsFromPopulation(const std::vector<PhasedAnimal>& animals,
                                  const std::vector<const Haplotype*>& haplotypes, const std::vector<int>& owner,
                                  const PopulationOptions& options, const std::vector<char>& eligible) {
    if (owner.size() != haplotypes.size()) {
        throw new InvalidDataException("population fill: one owner per haplotype is needed");
    }
    if (animals.empty() || haplotypes.empty()) return 0;
    const std::size_t loci = haplotypes.front()->getLength();
    for (const Haplotype* h : haplotypes) bitpairs::requireSameLength(static_cast<int>(loci), h->getLength());
    for (const PhasedAnimal& a : animals) {
        bitpairs::requireSameLength(static_cast<int>(loci), a.genotype->getLength());
        bitpairs::requireSameLength(static_cast<int>(loci), a.first->getLength());
        bitpairs::requireSameLength(static_cast<int>(loci), a.second->getLength());
    }
    const std::vector<std::size_t> library = libraryRows(haplotypes, options.libraryMaxMissing, eligible);
    WordMatrix lib;
    std::vector<int> libOwner;
    for (std::size_t r : library) {
        lib.add(*haplotypes[r]);
        libOwner.push_back(owner[r]);
    }
    const std::vector<Word> valid = validMasks(loci);
    const std::size_t words = valid.size();
    const std::vector<Window> windows = windowsOf(words, options.windowWords);

    long long filled = 0;
    for (const PhasedAnimal& animal : animals) {
        std::vector<Word> homo = blocksOf(animal.genotype->homo);
        std::vector<Word> additional = blocksOf(animal.genotype->additional);
        std::vector<Word> allele[2] = {blocksOf(animal.first->phase), blocksOf(animal.second->phase)};
        std::vector<Word> known[2] = {blocksOf(animal.first->missing), blocksOf(animal.second->missing)};
        for (int k = 0; k < 2; ++k) {
            // `known` was loaded with the missing bits and becomes a known mask here.
            for (std::size_t w = 0; w < words; ++w) known[k][w] = ~known[k][w] & valid[w];
        }
        for (const Window& window : windows) {
            const std::size_t n = window.end - window.begin;
            std::vector<Word> hom(n), homAllele(n), het(n), open(n), knownIn[2] = {std::vector<Word>(n), std::vector<Word>(n)},
                                                                   alleleIn[2] = {std::vector<Word>(n), std::vector<Word>(n)};
            int calls = 0;
            bool anything = false, anchored = false;
            for (std::size_t w = 0; w < n; ++w) {
                const std::size_t at = window.begin + w;
                // The two genotype bits decode as homozygous when `homo` is set, with `additional`
                // giving the allele; with `homo` clear, `additional` clear means heterozygous and
                // set means missing.
                hom[w] = homo[at] & valid[at];
                homAllele[w] = homo[at] & additional[at];
                het[w] = ~homo[at] & ~additional[at] & valid[at];
                open[w] = ~homo[at] & additional[at] & valid[at];
                for (int k = 0; k < 2; ++k) {
                    knownIn[k][w] = known[k][at];
                    alleleIn[k][w] = allele[k][at];
                }
                calls += popcount(hom[w] | het[w]);
                anything = anything || open[w] != 0 || (known[0][at] & known[1][at]) != valid[at];
                // One known allele at a heterozygous locus is enough to tell the two haplotypes
                // apart, so no phase has to be assumed.
                anchored = anchored || (het[w] & (known[0][at] | known[1][at])) != 0;
            }
            if (!anything || calls < options.minOverlap) continue;
            if (!anchored) {
                // No phase to follow: the first heterozygous locus is phased 0/1.
                for (std::size_t w = 0; w < n; ++w) {
                    if (het[w] == 0) continue;
                    // Isolates the lowest set bit: 1100 gives 0100. The assumed phase goes only
                    // into the window's local copies and reaches the animal only if a pair is
                    // found.
                    const Word first = het[w] & (~het[w] + 1);
                    knownIn[0][w] |= first;
                    knownIn[1][w] |= first;
                    alleleIn[1][w] |= first;
                    alleleIn[0][w] &= ~first;
                    break;
                }
            }
            const std::vector<std::size_t> first = pairCandidates(lib, libOwner, animal.owner, window, valid, hom,
                                                                  homAllele, knownIn[0], alleleIn[0]);
            // The pair loop costs the product of both list sizes, up to 256 × 256 = 65,536 pairs
            // at the default limit.
            if (first.empty() || static_cast<int>(first.size()) > options.maxCandidates) continue;
            const std::vector<std::size_t> second = pairCandidates(lib, libOwner, animal.owner, window, valid, hom,
                                                                   homAllele, knownIn[1], alleleIn[1]);
            if (second.empty() || static_cast<int>(second.size()) > options.maxCandidates) continue;
            Consensus a(n), b(n), hetCode(n), both(n);
            bool paired = false;
            for (std::size_t i : first) {
                const Word* x = lib.alleleRow(i) + window.begin;
                for (std::size_t j : second) {
                    const Word* y = lib.alleleRow(j) + window.begin;
                    bool explains = true;
                    // Only heterozygous calls need testing here, since `pairCandidates` already
                    // held each haplotype to the homozygous calls and known alleles.
                    for (std::size_t w = 0; w < n && explains; ++w) explains = ((x[w] ^ y[w]) & het[w]) == het[w];
                    if (!explains) continue;
                    paired = true;
                    for (std::size_t w = 0; w < n; ++w) {
                        a.add(w, x[w]);
                        b.add(w, y[w]);
                        // The genotype is tracked apart from the phase. If the pairs give (0,1)
                        // and (1,0), `a` and `b` disagree, but the XOR is always 1 and the AND
                        // always 0, so the call is filled as heterozygous and the alleles stay
                        // open.
                        hetCode.add(w, x[w] ^ y[w]);
                        both.add(w, x[w] & y[w]);
                    }
                }
            }
            if (!paired) continue;
            for (std::size_t w = 0; w < n; ++w) {
                const std::size_t at = window.begin + w;
                const Word code = open[w] & hetCode.agreed(w) & both.agreed(w);
                filled += popcount(code);
                // Where all pairs agree, an XOR of 0 means homozygous. A pair (1,1) sets `homo`
                // and `additional`; (0,0) sets only `homo`; (0,1) clears both, which also removes
                // the missing code.
                const Word isHom = code & ~hetCode.andBits[w];
                homo[at] = (homo[at] & ~code) | isHom;
                additional[at] = (additional[at] & ~code) | (isHom & both.andBits[w]);
                const Consensus* side[2] = {&a, &b};
                for (int k = 0; k < 2; ++k) {
                    // Alleles are filled independently of `code`, so a locus with a known
                    // heterozygous call can gain its phase here.
                    const Word fill = ~known[k][at] & valid[at] & side[k]->agreed(w);
                    allele[k][at] = (allele[k][at] & ~fill) | (side[k]->andBits[w] & fill);
                    known[k][at] |= fill;
                }
            }
        }
        animal.genotype->homo = bitsetOf(homo, loci);
        animal.genotype->additional = bitsetOf(additional, loci);
        Haplotype* target[2] = {animal.first, animal.second};
        for (int k = 0; k < 2; ++k) {
            std::vector<Word> missing(words);
            for (std::size_t w = 0; w < words; ++w) missing[w] = ~known[k][w] & valid[w];
            target[k]->phase = bitsetOf(allele[k], loci);
            target[k]->missing = bitsetOf(missing, loci);
        }
    }
    return filled;
}

}  // namespace quillmarpython
