#include <quillmarnative/imputation/PopulationHmm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>
#include <utility>

#include <quillmarnative/bits/BitPairs.h>
#include <quillmarnative/Exceptions.h>
#include <quillmarnative/bits/Popcount.h>

namespace quillmarpython {

namespace {

using Word = std::uint64_t;

int bitAt(const Word* words, int locus) { return static_cast<int>((words[locus >> 6] >> (locus & 63)) & 1U); }

void setBit(std::vector<Word>& words, int locus, bool value) {
    const Word bit = Word(1) << (locus & 63);
    words[locus >> 6] = value ? (words[locus >> 6] | bit) : (words[locus >> 6] & ~bit);
}

/// Calls f(word, mask) for the words of loci [begin, end), masked to the range.
template <class F>
void forWords(int begin, int end, F f) {
    for (int w = begin >> 6; w <= (end - 1) >> 6; ++w) {
        Word mask = ~Word(0);
        if (w == begin >> 6) mask &= ~Word(0) << (begin & 63);
        if (w == (end - 1) >> 6 && (end & 63) != 0) mask &= ~Word(0) >> (64 - (end & 63));
        f(static_cast<std::size_t>(w), mask);
    }
}

/// The reference haplotypes as rows of allele and known words.
struct Reference {
    std::size_t words = 0;
    std::vector<Word> allele, known;
    std::vector<int> owner;

    std::unordered_map<int, std::vector<int>> rowsOf;  // by owner

    const Word* alleleRow(std::size_t r) const { return allele.data() + r * words; }
    const Word* knownRow(std::size_t r) const { return known.data() + r * words; }
    std::size_t rows() const { return owner.size(); }
    std::vector<int> ownedBy(int who) const {
        const auto found = rowsOf.find(who);
        return found == rowsOf.end() ? std::vector<int>{} : found->second;
    }
};

/// One animal's calls and alleles as words; alleles implied by a call are known.
struct Animal {
    std::vector<Word> hom, homAllele, het, allele[2], known[2];

    explicit Animal(const HmmTarget& target)
        : hom(blocksOf(target.genotype->homo)),
          homAllele(blocksOf(target.genotype->additional)),
          het(hom.size()),
          allele{blocksOf(target.first->phase), blocksOf(target.second->phase)},
          known{blocksOf(target.first->missing), blocksOf(target.second->missing)} {
        for (std::size_t w = 0; w < hom.size(); ++w) {
            het[w] = ~hom[w] & ~homAllele[w];
            homAllele[w] &= hom[w];
            for (auto& k : known) k[w] = ~k[w];
            for (int k = 0; k < 2; ++k) {
                const Word fill = hom[w] & ~known[k][w];
                allele[k][w] = (allele[k][w] & ~fill) | (homAllele[w] & fill);
                known[k][w] |= fill;
            }
            for (int k = 0; k < 2; ++k) {
                const Word fill = het[w] & known[1 - k][w] & ~known[k][w];
                allele[k][w] = (allele[k][w] & ~fill) | (~allele[1 - k][w] & fill);
                known[k][w] |= fill;
            }
        }
    }

    bool genotypeKnown(int l) const { return bitAt(hom.data(), l) || bitAt(het.data(), l); }
    bool knows(int k, int l) const { return bitAt(known[k].data(), l) != 0; }
    bool unphasedHet(int l) const { return bitAt(het.data(), l) && !knows(0, l) && !knows(1, l); }
};

/// How badly a reference row fits each of the animal's haplotypes.
struct Fit {
    int score[2];
    int row;
};

/// Per reference row (-1 for those of `owner`): the mismatches with a haplotype given as
/// allele and known words, in loci [begin, end), weighted, plus the loci the
/// haplotype knows and the row does not.
std::vector<int> rowScores(const Reference& ref, const Word* allele, const Word* known, int owner, int begin,
                           int end) {
    const std::size_t words = static_cast<std::size_t>((end - 1) / 64 - begin / 64 + 1);
    std::vector<Word> miss(words), unknown(words);
    std::vector<int> scores(ref.rows(), -1);
    for (std::size_t r = 0; r < ref.rows(); ++r) {
        if (ref.owner[r] == owner) continue;
        const Word* rAllele = ref.alleleRow(r);
        const Word* rKnown = ref.knownRow(r);
        std::size_t n = 0;
        forWords(begin, end, [&](std::size_t w, Word mask) {
            const Word informative = known[w] & mask;
            miss[n] = informative & rKnown[w] & (rAllele[w] ^ allele[w]);
            unknown[n++] = informative & ~rKnown[w];
        });
        scores[r] = static_cast<int>(4 * popcount::countWords(miss.data(), n) + popcount::countWords(unknown.data(), n));
    }
    return scores;
}

/// How well every reference row fits each of the animal's haplotypes, as running
/// sums over the words of one chromosome (an opposing homozygote counts against both
/// haplotypes), so the fit over the words of any window is one subtraction.
class FitTable {
public:
    FitTable(const Reference& ref, const Animal& a, int owner, const LocusRange& chromosome)
        : firstWord(chromosome.begin >> 6), words((chromosome.end - 1) / 64 - chromosome.begin / 64 + 1) {
        std::vector<Word> miss[2] = {std::vector<Word>(words), std::vector<Word>(words)};
        std::vector<Word> unknown[2] = {std::vector<Word>(words), std::vector<Word>(words)};
        std::vector<std::uint32_t> missCount(words), unknownCount(words);
        for (std::size_t r = 0; r < ref.rows(); ++r) {
            if (ref.owner[r] == owner) continue;
            rows.push_back(static_cast<int>(r));
            const Word* rAllele = ref.alleleRow(r);
            const Word* rKnown = ref.knownRow(r);
            std::size_t n = 0;
            forWords(chromosome.begin, chromosome.end, [&](std::size_t w, Word mask) {
                for (int k = 0; k < 2; ++k) {
                    const Word informative = a.known[k][w] & mask;
                    miss[k][n] = informative & rKnown[w] & (rAllele[w] ^ a.allele[k][w]);
                    unknown[k][n] = informative & ~rKnown[w];
                }
                ++n;
            });
            for (int k = 0; k < 2; ++k) {
                popcount::countEach(miss[k].data(), words, missCount.data());
                popcount::countEach(unknown[k].data(), words, unknownCount.data());
                prefix[k].push_back(0);
                for (std::size_t w = 0; w < words; ++w) {
                    prefix[k].push_back(prefix[k].back() + 4 * missCount[w] + unknownCount[w]);
                }
            }
        }
    }

    /// The fits over the words that hold loci [from, to) of the chromosome.
    std::vector<Fit> fits(int from, int to) const {
        const std::size_t begin = static_cast<std::size_t>((from >> 6) - firstWord);
        const std::size_t end = static_cast<std::size_t>(((to - 1) >> 6) + 1 - firstWord);
        std::vector<Fit> result;
        result.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::size_t at = i * (words + 1);
            result.push_back({{static_cast<int>(prefix[0][at + end] - prefix[0][at + begin]),
                               static_cast<int>(prefix[1][at + end] - prefix[1][at + begin])},
                              rows[i]});
        }
        return result;
    }

private:
    int firstWord;
    std::size_t words;
    std::vector<int> rows;
    std::vector<std::uint32_t> prefix[2];
};

/// The haplotype the animal carries beside reference row `row`: the other allele at
/// its heterozygous calls, its own at homozygous ones.
std::pair<std::vector<Word>, std::vector<Word>> partnerOf(const Reference& ref, const Animal& a, int row) {
    const std::size_t words = a.hom.size();
    std::vector<Word> allele(words), known(words);
    const Word* rAllele = ref.alleleRow(static_cast<std::size_t>(row));
    const Word* rKnown = ref.knownRow(static_cast<std::size_t>(row));
    for (std::size_t w = 0; w < words; ++w) {
        allele[w] = (a.hom[w] & a.homAllele[w]) | (a.het[w] & ~rAllele[w]);
        known[w] = a.hom[w] | (a.het[w] & rKnown[w]);
    }
    return {std::move(allele), std::move(known)};
}

/// `rows` and then the best of the other rows by `key` (ties by row, so the choice is
/// reproducible), `count` in all.
template <class Key>
std::vector<int> bestRows(std::vector<Fit> fits, std::size_t count, Key key, std::vector<int> rows = {}) {
    if (!rows.empty()) {
        fits.erase(std::remove_if(fits.begin(), fits.end(),
                                  [&](const Fit& f) { return std::find(rows.begin(), rows.end(), f.row) != rows.end(); }),
                   fits.end());
    }
    count = std::min(count > rows.size() ? count - rows.size() : 0, fits.size());
    auto less = [&](const Fit& x, const Fit& y) { return std::make_pair(key(x), x.row) < std::make_pair(key(y), y.row); };
    std::partial_sort(fits.begin(), fits.begin() + static_cast<std::ptrdiff_t>(count), fits.end(), less);
    for (std::size_t i = 0; i < count; ++i) rows.push_back(fits[i].row);
    return rows;
}

/// Reference alleles of the chosen rows at one locus, into `alleles`: 0, 1, or -1
/// when unknown. Returns whether every row knows the locus and carries the same
/// allele: an observation there weighs every state alike and tells the model nothing.
bool allelesAt(const Reference& ref, const std::vector<int>& rows, int locus, std::vector<int>& alleles) {
    alleles.resize(rows.size());
    bool uniform = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        alleles[i] = bitAt(ref.knownRow(rows[i]), locus) ? bitAt(ref.alleleRow(rows[i]), locus) : -1;
        uniform = uniform && alleles[i] >= 0 && alleles[i] == alleles[0];
    }
    return uniform;
}

/// Posterior state probabilities at the observed loci `at`, as rows of `states` numbers.
struct Posterior {
    std::vector<int> at;
    std::vector<double> marginal[2];  // per side (the pair model has two, one side otherwise)
    int states = 0;

    /// The state probabilities of `side` at `locus`, into `p`: interpolated by distance
    /// between the observed loci around it (the nearest one outside them). `cursor`
    /// walks forward with increasing loci.
    void atLocus(int side, int locus, std::size_t& cursor, std::vector<double>& p) const {
        p.assign(static_cast<std::size_t>(states), 1.0 / states);
        if (at.empty()) return;
        while (cursor + 1 < at.size() && at[cursor + 1] <= locus) ++cursor;
        const double* here = marginal[side].data() + cursor * states;
        if (locus <= at[cursor] || cursor + 1 == at.size()) {
            std::copy(here, here + states, p.begin());
            return;
        }
        const double* next = here + states;
        const double w = static_cast<double>(locus - at[cursor]) / (at[cursor + 1] - at[cursor]);
        for (int i = 0; i < states; ++i) p[i] = (1 - w) * here[i] + w * next[i];
    }
};

class Model {
public:
    Model(const HmmOptions& options) : options(options) {}

    /// One haplotype: states are reference rows; emission[t * k + i] is that of state i
    /// at observed locus t.
    Posterior haploid(const std::vector<int>& at, const std::vector<double>& emission, std::size_t k) const {
        const std::size_t n = at.size();
        Posterior post{at, {std::vector<double>(n * k), {}}, static_cast<int>(k)};
        std::vector<double> alpha(n * k);
        for (std::size_t t = 0; t < n; ++t) {
            double* cur = alpha.data() + t * k;
            const double* e = emission.data() + t * k;
            if (t == 0) {
                std::copy(e, e + k, cur);
            } else {
                const auto [stay, jump] = transition(at[t] - at[t - 1], k);
                const double* prev = cur - k;
                for (std::size_t i = 0; i < k; ++i) cur[i] = e[i] * (stay * prev[i] + jump);
            }
            normalise(cur, k);
        }
        std::vector<double> beta(k, 1.0);
        for (std::size_t t = n; t-- > 0;) {
            double* m = post.marginal[0].data() + t * k;
            for (std::size_t i = 0; i < k; ++i) m[i] = alpha[t * k + i] * beta[i];
            normalise(m, k);
            if (t == 0) break;
            const double* e = emission.data() + t * k;
            for (std::size_t i = 0; i < k; ++i) beta[i] *= e[i];
            const double total = std::accumulate(beta.begin(), beta.end(), 0.0);
            const auto [stay, jump] = transition(at[t] - at[t - 1], k);
            for (std::size_t i = 0; i < k; ++i) beta[i] = stay * beta[i] + jump * total;
            normalise(beta.data(), k);
        }
        return post;
    }

    /// A pair of haplotypes: states are ordered pairs (i, j) of reference rows;
    /// emission(t, e) writes the k × k emissions of observed locus t into e.
    template <class Emission>
    Posterior diploid(const std::vector<int>& at, std::size_t k, Emission emission) const {
        const std::size_t n = at.size(), kk = k * k;
        Posterior post{at, {std::vector<double>(n * k), std::vector<double>(n * k)}, static_cast<int>(k)};
        std::vector<double> alpha(n * kk), rows(k), cols(k), e(kk);
        for (std::size_t t = 0; t < n; ++t) {
            double* cur = alpha.data() + t * kk;
            emission(t, e.data());
            if (t == 0) {
                std::copy(e.begin(), e.end(), cur);
            } else {
                const double* prev = cur - kk;
                sums(prev, k, rows, cols);
                const auto [stay, jump] = transition(at[t] - at[t - 1], k);
                step(prev, stay, jump, rows, cols, k, cur);
                for (std::size_t x = 0; x < kk; ++x) cur[x] *= e[x];
            }
            normalise(cur, kk);
        }
        std::vector<double> beta(kk, 1.0), m(kk);
        for (std::size_t t = n; t-- > 0;) {
            for (std::size_t x = 0; x < kk; ++x) m[x] = alpha[t * kk + x] * beta[x];
            normalise(m.data(), kk);
            sums(m.data(), k, rows, cols);
            std::copy(rows.begin(), rows.end(), post.marginal[0].begin() + static_cast<std::ptrdiff_t>(t * k));
            std::copy(cols.begin(), cols.end(), post.marginal[1].begin() + static_cast<std::ptrdiff_t>(t * k));
            if (t == 0) break;
            emission(t, e.data());
            for (std::size_t x = 0; x < kk; ++x) m[x] = e[x] * beta[x];
            normalise(m.data(), kk);
            sums(m.data(), k, rows, cols);
            const auto [stay, jump] = transition(at[t] - at[t - 1], k);
            step(m.data(), stay, jump, rows, cols, k, beta.data());
        }
        return post;
    }

private:
    const HmmOptions& options;

    /// Probability of keeping the state over `distance` loci, and of jumping to a given one.
    std::pair<double, double> transition(int distance, std::size_t k) const {
        const double change = 1.0 - std::pow(1.0 - options.switchRate, distance);
        return {1.0 - change, change / static_cast<double>(k)};
    }

    static double normalise(double* p, std::size_t n) {
        double total = 0;
        for (std::size_t i = 0; i < n; ++i) total += p[i];
        if (total <= 0) {
            std::fill(p, p + n, 1.0 / static_cast<double>(n));
            return 1.0;
        }
        for (std::size_t i = 0; i < n; ++i) p[i] /= total;
        return 1.0;
    }

    /// One transition of the pair chain on a normalised k × k matrix p with row and
    /// column sums given: each haplotype keeps its state or jumps, independently.
    static void step(const double* p, double stay, double jump, const std::vector<double>& rows,
                     const std::vector<double>& cols, std::size_t k, double* out) {
        for (std::size_t i = 0; i < k; ++i) {
            const double base = stay * jump * rows[i] + jump * jump;
            for (std::size_t j = 0; j < k; ++j) out[i * k + j] = stay * stay * p[i * k + j] + stay * jump * cols[j] + base;
        }
    }

    /// Row and column sums of a k × k matrix.
    static void sums(const double* p, std::size_t k, std::vector<double>& rows, std::vector<double>& cols) {
        std::fill(rows.begin(), rows.end(), 0.0);
        std::fill(cols.begin(), cols.end(), 0.0);
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < k; ++j) {
                rows[i] += p[i * k + j];
                cols[j] += p[i * k + j];
            }
    }
};

/// Probability that the reference rows carry allele 1, weighted by state
/// probabilities (-1 when no row with weight knows the locus).
double alleleOne(const Reference& ref, const std::vector<int>& rows, const std::vector<double>& weights, int locus) {
    double one = 0, total = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!bitAt(ref.knownRow(rows[i]), locus)) continue;
        total += weights[i];
        if (bitAt(ref.alleleRow(rows[i]), locus)) one += weights[i];
    }
    return total > 0 ? one / total : -1.0;
}

class WindowFiller {
public:
    WindowFiller(const Reference& ref, const HmmOptions& options) : ref(ref), options(options), model(options) {}

    /// Fills loci [begin, end) of `out`, informed by the calls and alleles of `a` (as
    /// they were before any window was filled) at loci [from, to).
    void fill(const Animal& a, Animal& out, const FitTable& table, const HmmTarget& target, int from, int to,
              int begin, int end, long long& filled) {
        const int owner = target.owner;
        const Animal view = anchored(a, out, from, begin);
        const std::vector<Fit> fits = table.fits(from, to);
        if (fits.empty()) return;
        bool unphased = false;
        forWords(from, to, [&](std::size_t w, Word mask) {
            unphased = unphased || (view.het[w] & ~view.known[0][w] & ~view.known[1][w] & mask) != 0;
        });
        std::vector<int> rows[2];
        Posterior post[2];
        const std::size_t k = static_cast<std::size_t>(options.states);
        if (unphased) {
            std::vector<int> parents = ref.ownedBy(target.parents[0]);
            for (int r : ref.ownedBy(target.parents[1])) parents.push_back(r);
            rows[0] = rows[1] = pairStates(view, owner, fits, from, to, std::move(parents));
            post[0] = pairPosterior(oriented(view, from, to), rows[0], from, to);
        } else {
            for (int side = 0; side < 2; ++side) {
                rows[side] = bestRows(fits, k, [side](const Fit& f) { return f.score[side]; },
                                      ref.ownedBy(target.parents[side]));
                post[side] = haplotypePosterior(view, side, rows[side], from, to);
            }
        }
        std::size_t cursor[2] = {0, 0};
        std::vector<double> weights;
        for (int l = begin; l < end; ++l) {
            const bool open = !a.genotypeKnown(l) || !a.knows(0, l) || !a.knows(1, l);
            if (!open) continue;
            double p[2];
            for (int side = 0; side < 2; ++side) {
                const Posterior& source = unphased ? post[0] : post[side];
                const int which = unphased ? side : 0;
                if (source.states == 0) {
                    p[side] = -1.0;
                    continue;
                }
                source.atLocus(which, l, cursor[side], weights);
                p[side] = alleleOne(ref, rows[side], weights, l);
            }
            filled += decide(a, out, l, p);
        }
    }

private:
    const Reference& ref;
    const HmmOptions& options;
    Model model;

    /// States of the pair model: the rows that fit the animal best, and the rows that
    /// fit best the partners of the best few (so both haplotypes of an unphased animal
    /// have states to copy from, however many relatives share one of them).
    std::vector<int> pairStates(const Animal& a, int owner, const std::vector<Fit>& fits, int from, int to,
                                std::vector<int> parents) const {
        const std::size_t k = static_cast<std::size_t>(options.states);
        const std::size_t forced = parents.size();
        std::vector<int> rows = bestRows(fits, forced + (k + 1) / 2,
                                         [](const Fit& f) { return std::min(f.score[0], f.score[1]); }, std::move(parents));
        const std::size_t leads = std::min<std::size_t>(2, rows.size() - forced);
        for (std::size_t lead = 0; lead < leads && rows.size() < k; ++lead) {
            const auto [allele, known] = partnerOf(ref, a, rows[forced + lead]);
            const std::vector<int> scores = rowScores(ref, allele.data(), known.data(), owner, from, to);
            std::vector<Fit> partners;
            for (std::size_t r = 0; r < scores.size(); ++r) {
                if (scores[r] >= 0 && std::find(rows.begin(), rows.end(), static_cast<int>(r)) == rows.end()) {
                    partners.push_back({{scores[r], scores[r]}, static_cast<int>(r)});
                }
            }
            const std::size_t wanted = (k - rows.size() + (leads - lead) - 1) / (leads - lead);
            for (int r : bestRows(partners, wanted, [](const Fit& f) { return f.score[0]; })) rows.push_back(r);
        }
        return rows;
    }

    /// The animal as the window sees it: the phase the previous window gave its
    /// unphased heterozygous calls in [from, begin), so the phase runs on across windows.
    static Animal anchored(const Animal& a, const Animal& out, int from, int begin) {
        Animal view(a);
        if (from >= begin) return view;
        forWords(from, begin, [&](std::size_t w, Word mask) {
            const Word decided = mask & a.het[w] & ~a.known[0][w] & ~a.known[1][w] & out.known[0][w] & out.known[1][w];
            for (int k = 0; k < 2; ++k) {
                view.allele[k][w] = (view.allele[k][w] & ~decided) | (out.allele[k][w] & decided);
                view.known[k][w] |= decided;
            }
        });
        return view;
    }

    /// A window without any phased heterozygous call has two mirror-image solutions;
    /// its first heterozygous call is taken as phased 0|1 to choose one.
    static Animal oriented(const Animal& a, int from, int to) {
        Animal view(a);
        bool phased = false;
        forWords(from, to, [&](std::size_t w, Word mask) {
            phased = phased || (a.het[w] & a.known[0][w] & a.known[1][w] & mask) != 0;
        });
        for (int l = from; l < to && !phased; ++l) {
            if (!a.unphasedHet(l)) continue;
            setBit(view.allele[0], l, false);
            setBit(view.allele[1], l, true);
            setBit(view.known[0], l, true);
            setBit(view.known[1], l, true);
            phased = true;
        }
        return view;
    }

    double match(int refAllele, int allele) const {
        if (refAllele < 0) return 0.5;
        return refAllele == allele ? 1.0 - options.errorRate : options.errorRate;
    }

    Posterior haplotypePosterior(const Animal& a, int side, const std::vector<int>& rows, int from, int to) const {
        const std::size_t k = rows.size();
        std::vector<int> at, alleles;
        std::vector<double> emission;
        bool anyKnown = false;
        for (int l = from; l < to; ++l) {
            if (!a.knows(side, l)) continue;
            anyKnown = true;
            if (allelesAt(ref, rows, l, alleles)) continue;
            const int allele = bitAt(a.allele[side].data(), l);
            for (std::size_t i = 0; i < k; ++i) emission.push_back(match(alleles[i], allele));
            at.push_back(l);
        }
        Posterior post = model.haploid(at, emission, k);
        if (!anyKnown) post.states = 0;
        return post;
    }

    Posterior pairPosterior(const Animal& a, const std::vector<int>& rows, int from, int to) const {
        const std::size_t k = rows.size();
        std::vector<int> at, alleles;
        // Per observed locus: the emission of each side's state (known alleles), or, at
        // an unphased heterozygous call, the reference alleles to be told apart.
        std::vector<double> side0, side1;
        std::vector<int> hetAlleles;  // -2 in the first place when the call is not an unphased heterozygote
        for (int l = from; l < to; ++l) {
            const bool k0 = a.knows(0, l), k1 = a.knows(1, l), unphased = a.unphasedHet(l);
            if (!k0 && !k1 && !unphased) continue;
            if (allelesAt(ref, rows, l, alleles)) continue;
            for (std::size_t i = 0; i < k; ++i) {
                side0.push_back(k0 ? match(alleles[i], bitAt(a.allele[0].data(), l)) : 1.0);
                side1.push_back(k1 ? match(alleles[i], bitAt(a.allele[1].data(), l)) : 1.0);
                hetAlleles.push_back(unphased ? alleles[i] : -2);
            }
            at.push_back(l);
        }
        const double error = options.errorRate;
        return model.diploid(at, k, [&](std::size_t t, double* e) {
            const int* het = hetAlleles.data() + t * k;
            const double* e0 = side0.data() + t * k;
            const double* e1 = side1.data() + t * k;
            if (het[0] == -2) {
                for (std::size_t i = 0; i < k; ++i)
                    for (std::size_t j = 0; j < k; ++j) e[i * k + j] = e0[i] * e1[j];
                return;
            }
            for (std::size_t i = 0; i < k; ++i) {
                for (std::size_t j = 0; j < k; ++j) {
                    e[i * k + j] = het[i] < 0 || het[j] < 0 ? 0.5 : (het[i] != het[j] ? 1.0 - error : error);
                }
            }
        });
    }

    /// Writes the alleles of an open locus from the probabilities of allele 1 on each side.
    /// Returns whether a missing call was filled.
    bool decide(const Animal& a, Animal& out, int l, const double (&p)[2]) const {
        if (a.genotypeKnown(l)) {
            // An unphased heterozygous call: the more likely of its two phases.
            if (!a.unphasedHet(l) || p[0] < 0 || p[1] < 0) return false;
            const bool firstIsOne = p[0] * (1 - p[1]) >= (1 - p[0]) * p[1];
            for (int side = 0; side < 2; ++side) {
                setBit(out.allele[side], l, side == 0 ? firstIsOne : !firstIsOne);
                setBit(out.known[side], l, true);
            }
            return false;
        }
        for (int side = 0; side < 2; ++side) {
            if (!a.knows(side, l) && p[side] < 0) return false;
        }
        for (int side = 0; side < 2; ++side) {
            if (a.knows(side, l)) continue;
            setBit(out.allele[side], l, p[side] >= 0.5);
            setBit(out.known[side], l, true);
        }
        const int code = bitAt(out.allele[0].data(), l) + bitAt(out.allele[1].data(), l);
        setBit(out.hom, l, code != 1);
        setBit(out.homAllele, l, code == 2);
        setBit(out.het, l, code == 1);
        return true;
    }
};

void writeBack(const Animal& a, const HmmTarget& target, std::size_t loci) {
    const std::size_t words = a.hom.size();
    std::vector<Word> additional(words), missing[2] = {std::vector<Word>(words), std::vector<Word>(words)};
    for (std::size_t w = 0; w < words; ++w) {
        additional[w] = a.homAllele[w] | (~a.hom[w] & ~a.het[w]);
        for (int k = 0; k < 2; ++k) missing[k][w] = ~a.known[k][w];
    }
    target.genotype->homo = bitsetOf(a.hom, loci);
    target.genotype->additional = bitsetOf(additional, loci);
    Haplotype* haplotypes[2] = {target.first, target.second};
    for (int k = 0; k < 2; ++k) {
        haplotypes[k]->phase = bitsetOf(a.allele[k], loci);
        haplotypes[k]->missing = bitsetOf(missing[k], loci);
    }
}

void check(const std::vector<HmmTarget>& targets, const std::vector<const Haplotype*>& reference,
           const std::vector<int>& referenceOwner, const HmmOptions& options, int loci) {
    if (referenceOwner.size() != reference.size()) {
        throw new InvalidDataException("population model: one owner per reference haplotype is needed");
    }
    if (options.states < 1 || options.windowLoci < 1 || options.flankLoci < 0 || options.switchRate <= 0 ||
        options.switchRate >= 1 || options.errorRate <= 0 || options.errorRate >= 0.5) {
        throw new InvalidDataException("population model: options out of range");
    }
    for (const Haplotype* h : reference) bitpairs::requireSameLength(loci, h->getLength());
    for (const HmmTarget& t : targets) {
        bitpairs::requireSameLength(loci, t.genotype->getLength());
        bitpairs::requireSameLength(loci, t.first->getLength());
        bitpairs::requireSameLength(loci, t.second->getLength());
    }
}

}  // namespace

long long imputeFromPopulation(const std::vector<HmmTarget>& targets,
                                         const std::vector<const Haplotype*>& reference,
                                         const std::vector<int>& referenceOwner,
                                         const std::vector<LocusRange>& chromosomes, const HmmOptions& options) {
    if (targets.empty()) return 0;
    const int loci = targets.front().genotype->getLength();
    check(targets, reference, referenceOwner, options, loci);
    Reference ref;
    ref.owner = referenceOwner;
    for (std::size_t r = 0; r < referenceOwner.size(); ++r) ref.rowsOf[referenceOwner[r]].push_back(static_cast<int>(r));
    for (const Haplotype* h : reference) {
        const std::vector<Word> allele = blocksOf(h->phase), missing = blocksOf(h->missing);
        ref.words = allele.size();
        ref.allele.insert(ref.allele.end(), allele.begin(), allele.end());
        for (Word m : missing) ref.known.push_back(~m);
    }
    std::vector<long long> filledCalls(targets.size(), 0);
    auto fillOne = [&](std::size_t t) {
        const HmmTarget& target = targets[t];
        WindowFiller filler(ref, options);
        const Animal animal(target);
        Animal filled(animal);
        if (ref.rows() > 0 && loci > 0) {
            for (const LocusRange& chromosome : chromosomes) {
                if (chromosome.end <= chromosome.begin) continue;
                const FitTable table(ref, animal, target.owner, chromosome);
                for (int begin = chromosome.begin; begin < chromosome.end; begin += options.windowLoci) {
                    const int end = std::min(chromosome.end, begin + options.windowLoci);
                    const int from = std::max(chromosome.begin, begin - options.flankLoci);
                    const int to = std::min(chromosome.end, end + options.flankLoci);
                    filler.fill(animal, filled, table, target, from, to, begin, end, filledCalls[t]);
                }
            }
        }
        writeBack(filled, target, static_cast<std::size_t>(loci));
    };
    // Animals are filled independently from the same reference: one thread per core,
    // each taking the next animal, gives the same result as one thread.
    const unsigned threads = std::max(1U, std::min<unsigned>(options.threads > 0 ? options.threads
                                                                                 : std::thread::hardware_concurrency(),
                                                             static_cast<unsigned>(targets.size())));
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto work = [&] {
        try {
            for (std::size_t t = next++; t < targets.size(); t = next++) fillOne(t);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::current_exception();
            next = targets.size();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
    return std::accumulate(filledCalls.begin(), filledCalls.end(), 0LL);
}

}  // namespace quillmarpython
