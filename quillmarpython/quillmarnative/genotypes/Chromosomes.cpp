/*
 * Cuts the loci into half-open ranges in one pass over the labels, opening a range at each label
 * change and using the set of labels already seen to reject one that comes back.
 */
#include <quillmarnative/genotypes/Chromosomes.h>

#include <set>

namespace quillmarpython {

std::vector<LocusRange> chromosomeRanges(const std::vector<std::string>& labels, int loci) {
    if (labels.empty()) return {LocusRange{0, loci}};
    if (static_cast<int>(labels.size()) != loci) {
        throw new InvalidDataException("chromosome labels: " + std::to_string(labels.size()) + " labels for " +
                                       std::to_string(loci) + " loci");
    }
    std::vector<LocusRange> ranges;
    std::set<std::string> seen;
    for (int locus = 0; locus < loci; ++locus) {
        if (locus > 0 && labels[locus] == labels[locus - 1]) continue;
        if (!seen.insert(labels[locus]).second) {
            throw new InvalidDataException("chromosome " + labels[locus] + " is split: its loci are not consecutive (locus " +
                                           std::to_string(locus + 1) + ")");
        }
        // Each range is opened as if it ran to the last locus and is cut short here: A A B gives
        // {0, 3}, then {0, 2} and {2, 3}.
        if (!ranges.empty()) ranges.back().end = locus;
        ranges.push_back({locus, loci});
    }
    return ranges;
}

}  // namespace quillmarpython
