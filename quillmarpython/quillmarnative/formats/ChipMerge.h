#pragma once
// Several genotype sets, each on its own marker set (chips of different density),
// merged by marker id onto the union of their maps, in map order.
//
// - A sample on one chip only gets missing calls at the markers of the others.
// - A sample on several chips: known calls are combined; where two known calls
//   differ the call is set missing and counted.
// - A marker whose alleles are known in two inputs: the same pair in the other order
//   (A/C against C/A) flips the second input's codes to the first input's coding;
//   pairs that cannot be matched (A/C against A/G) drop the marker, with a report
//   line. Unknown alleles (text maps without them) match anything.
// - A marker placed differently by two inputs keeps the first input's place, with a
//   report line.
// The result names the merged inputs as its source and carries the .fam parents and
// sexes of the first input that lists a sample.
#include <string>
#include <vector>

#include <quillmarnative/formats/GenotypeSet.h>

namespace quillmarpython {

struct MergeReport {
    std::vector<std::string> lines;        ///< one per dropped marker or placement conflict
    std::size_t markersDropped = 0;
    std::size_t markersFlipped = 0;        ///< (input, marker) pairs recoded
    std::size_t samplesOnSeveralInputs = 0;
    long long conflictingCalls = 0;        ///< known calls that disagreed, set missing
};

/// Throws FileFormatException (naming the input) when a set's genotypes do not match its map.
GenotypeSet mergeGenotypeSets(const std::vector<const GenotypeSet*>& inputs, MergeReport& report);

}  // namespace quillmarpython
