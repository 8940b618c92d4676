/*
 * Merges genotype sets in two stages: markers first, then samples. unionMarkers gives each
 * distinct marker id a slot, settles place and alleles, and notes which inputs need their codes
 * flipped. mergeGenotypeSets then drops unusable slots, sorts the rest into output columns, and
 * combines the calls of each sample through the chain input marker, slot, column. Input order
 * matters: the first input to name a marker fixes its place, and the first to list a sample
 * supplies its family data. Counters and lines are added to the caller's report, which is not
 * reset.
 */
#include <quillmarnative/formats/ChipMerge.h>

#include <iterator>
#include <unordered_map>

#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

namespace {

// A dropped marker stays in the list, since removing it would shift the slot numbers already
// handed out.
struct UnionMarker {
    Marker marker;
    bool dropped = false;
};

// Builds the union map; fills, per input, the union slot of each of its markers and
// whether its codes need flipping.
std::vector<UnionMarker> unionMarkers(const std::vector<const GenotypeSet*>& inputs,
                                      std::vector<std::vector<std::size_t>>& slots,
                                      std::vector<std::vector<bool>>& flips, MergeReport& report) {
    std::vector<UnionMarker> merged;
    std::unordered_map<std::string, std::size_t> slotOf;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const GenotypeSet& input = *inputs[k];
        slots[k].resize(input.map.size());
        flips[k].assign(input.map.size(), false);
        for (std::size_t j = 0; j < input.map.size(); ++j) {
            const Marker& marker = input.map.markers[j];
            // The candidate slot is merged.size(), so a new id gets the index its marker takes in
            // the push_back below. For a known id, emplace changes nothing and returns the earlier
            // slot.
            auto [where, added] = slotOf.emplace(marker.id, merged.size());
            slots[k][j] = where->second;
            if (added) {
                merged.push_back({marker, false});
                continue;
            }
            UnionMarker& known = merged[where->second];
            // A different placement is reported but does not stop the allele comparison that
            // follows.
            if (known.marker.chromosome != marker.chromosome || known.marker.position != marker.position) {
                report.lines.push_back("marker " + marker.id + ": " + input.source + " places it at " +
                                       marker.chromosome + ":" + std::to_string(marker.position) +
                                       ", kept at " + known.marker.chromosome + ":" +
                                       std::to_string(known.marker.position));
            }
            const bool bothKnown = !known.marker.allele1.empty() && !known.marker.allele2.empty() &&
                                   !marker.allele1.empty() && !marker.allele2.empty();
            // Without four known alleles there is nothing to compare, so the codes are taken as
            // they are. A slot with no alleles at all adopts this input's pair, and later inputs
            // are then compared against that pair.
            if (!bothKnown) {
                if (known.marker.allele1.empty() && known.marker.allele2.empty()) {
                    known.marker.allele1 = marker.allele1;
                    known.marker.allele2 = marker.allele2;
                }
                continue;
            }
            if (known.marker.allele1 == marker.allele1 && known.marker.allele2 == marker.allele2) continue;
            // The same pair in the other order means this input counts copies of the opposite
            // allele, so its codes 0 and 2 must trade places. The flag belongs to this input and
            // marker alone.
            if (known.marker.allele1 == marker.allele2 && known.marker.allele2 == marker.allele1) {
                flips[k][j] = true;
                ++report.markersFlipped;
                continue;
            }
            // Several inputs may disagree with the same slot; the flag makes the marker count and
            // report as dropped once.
            if (!known.dropped) {
                known.dropped = true;
                ++report.markersDropped;
                report.lines.push_back("marker " + marker.id + " dropped: alleles " + known.marker.allele1 + "/" +
                                       known.marker.allele2 + " against " + marker.allele1 + "/" + marker.allele2 +
                                       " in " + input.source);
            }
        }
    }
    return merged;
}

}  // namespace

GenotypeSet mergeGenotypeSets(const std::vector<const GenotypeSet*>& inputs, MergeReport& report) {
    // Must come first: the merge below walks the codes by map index, so a genotype shorter than
    // its map would be read out of bounds.
    for (const GenotypeSet* input : inputs) input->requireMapLength();
    std::vector<std::vector<std::size_t>> slots(inputs.size());
    std::vector<std::vector<bool>> flips(inputs.size());
    std::vector<UnionMarker> merged = unionMarkers(inputs, slots, flips, report);

    // Kept markers in map order; `column` takes a union slot to its output column.
    MarkerMap kept;
    std::vector<std::size_t> keptSlots;
    for (std::size_t u = 0; u < merged.size(); ++u) {
        if (!merged[u].dropped) {
            kept.markers.push_back(merged[u].marker);
            keptSlots.push_back(u);
        }
    }
    std::vector<std::size_t> order = kept.sortOrder();
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> column(merged.size(), kNone);
    // Undoes two mappings at once: order gives a position among the kept markers, and keptSlots
    // gives its slot. If slot 1 of 3 is dropped, keptSlots is {0, 2}; with order {1, 0}, slot 2
    // goes to column 0, slot 0 to column 1, and slot 1 keeps kNone.
    for (std::size_t c = 0; c < order.size(); ++c) column[keptSlots[order[c]]] = c;

    GenotypeSet result;
    // Uses the same order as `column`, so marker c of the result map describes bit c of every
    // merged genotype.
    result.map = kept.permuted(order);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        result.source += (k == 0 ? "" : " + ") + inputs[k]->source;
        result.multiallelicSkipped += inputs[k]->multiallelicSkipped;
    }
    const std::size_t loci = result.map.size();
    const std::size_t words = (loci + 63) / 64;

    // Samples in order of first appearance; per sample its (input, row) entries.
    std::unordered_map<std::string, std::size_t> sampleOf;
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> entries;
    bool anyFam = false;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // One input with parents is enough for the result to carry family data; its vectors then
        // need an entry for every sample to stay parallel to ids.
        anyFam = anyFam || !inputs[k]->sires.empty();
        for (std::size_t i = 0; i < inputs[k]->ids.size(); ++i) {
            auto [where, added] = sampleOf.emplace(inputs[k]->ids[i], result.ids.size());
            if (added) {
                result.ids.push_back(inputs[k]->ids[i]);
                entries.emplace_back();
            }
            // Inputs are visited in order, so the front entry of a sample comes from the first
            // input that lists it.
            entries[where->second].emplace_back(k, i);
        }
    }
    for (std::size_t s = 0; s < result.ids.size(); ++s) {
        if (entries[s].size() > 1) ++report.samplesOnSeveralInputs;
        // Bit masks over the output columns: `known` marks loci where some input had a call,
        // `conflict` those where two calls disagreed.
        std::vector<std::uint64_t> homo(words, 0), additional(words, 0), known(words, 0), conflict(words, 0);
        for (auto [k, i] : entries[s]) {
            const Genotype& genotype = *inputs[k]->genotypes[i];
            const std::vector<std::uint64_t> h = blocksOf(genotype.homo);
            const std::vector<std::uint64_t> a = blocksOf(genotype.additional);
            for (std::size_t j = 0; j < slots[k].size(); ++j) {
                const std::size_t c = column[slots[k][j]];
                if (c == kNone) continue;
                const std::uint64_t hb = (h[j / 64] >> (j % 64)) & 1u;
                std::uint64_t ab = (a[j / 64] >> (j % 64)) & 1u;
                if (hb == 0 && ab == 1) continue;  // missing
                // Both homozygotes have homo 1 and differ in the additional bit, so the XOR swaps
                // them. A heterozygote has homo 0 and is left alone.
                if (flips[k][j]) ab ^= hb;         // 0 <-> 2; heterozygous stays
                const std::uint64_t bit = std::uint64_t{1} << (c % 64);
                // A conflict is final. Calls 0, 2, 0 from three inputs end as missing and count as
                // one conflict; the third call does not restore the first.
                if (conflict[c / 64] & bit) continue;
                if (known[c / 64] & bit) {
                    // Compared after flipping, so calls from chips with opposite allele order are
                    // judged in the same coding.
                    const bool same = (((homo[c / 64] & bit) != 0) == (hb != 0)) &&
                                      (((additional[c / 64] & bit) != 0) == (ab != 0));
                    if (!same) {
                        ++report.conflictingCalls;
                        conflict[c / 64] |= bit;
                        homo[c / 64] &= ~bit;
                        additional[c / 64] |= bit;  // missing
                    }
                    continue;
                }
                known[c / 64] |= bit;
                homo[c / 64] |= hb << (c % 64);
                additional[c / 64] |= ab << (c % 64);
            }
        }
        // Loci never known are missing: (homo 0, additional 1).
        Bitset homoBits(homo.begin(), homo.end());
        Bitset additionalBits(additional.begin(), additional.end());
        homoBits.resize(loci);
        additionalBits.resize(loci);
        Bitset knownBits(known.begin(), known.end());
        knownBits.resize(loci);
        // Sets the additional bit wherever no call was seen, while homo is still 0 there. All
        // three bitsets are cut to `loci` first, so that their lengths agree and the complement
        // covers real loci only.
        additionalBits |= ~knownBits;
        result.genotypes.push_back(std::make_shared<Genotype>(std::move(homoBits), std::move(additionalBits), 0));
        if (anyFam) {
            auto [k, i] = entries[s].front();
            const GenotypeSet& first = *inputs[k];
            // This sample's first input may lack family data although another has it; placeholders
            // keep the vectors aligned with ids.
            result.sires.push_back(first.sires.empty() ? NOPARENT : first.sires[i]);
            result.dams.push_back(first.dams.empty() ? NOPARENT : first.dams[i]);
            result.sexes.push_back(first.sexes.empty() ? 0 : first.sexes[i]);
            result.families.push_back(first.families.empty() ? std::string() : first.families[i]);
        }
    }
    return result;
}

}  // namespace quillmarpython
