/*
 * Runs one input through a reader of the library and returns an empty string when all agrees, or a
 * sentence naming the first disagreement. runReaderInput writes the bytes to a scratch file and
 * picks the check for the reader. Pedigree, genotype, phase and map text is also parsed here
 * independently, which predicts either the first bad line or the data; a rejection or an accepted
 * read is held against that. Data other than pedigrees is also put through the library's writers.
 * Scratch names are reused, so the checks of one process must run one after another.
 */
#include "ReaderHarness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/pedigree/Pedigree.h>
#include <quillmarnative/formats/PlinkBed.h>
#include <quillmarnative/formats/PlinkPed.h>
#include <quillmarnative/formats/Vcf.h>

namespace quillmarfuzz {

namespace {

using namespace quillmarpython;

// --- files -------------------------------------------------------------------------

// One private directory per process for the input and the written files; reusing
// the same names keeps a long fuzzing run from filling the disk.
class ScratchFiles {
public:
    // mkdtemp writes the generated name over the X's in the string's own buffer, so `root_` can
    // only be taken from `pattern` after the call.
    ScratchFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillmar-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        root_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~ScratchFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    ScratchFiles(const ScratchFiles&) = delete;
    ScratchFiles& operator=(const ScratchFiles&) = delete;

    std::string path(const char* name) const { return (root_ / name).string(); }

private:
    std::filesystem::path root_;
};

// The directory is made on first use and removed at normal exit. An abort, as fuzzOneInput does on
// a failed check, runs no static destructors and leaves it behind.
const ScratchFiles& scratch() {
    static const ScratchFiles files;
    return files;
}

// Opening with "wb" empties the file first, so a shorter input keeps no tail of the one before it.
// An empty input skips fwrite and leaves an empty file. The result of fclose counts too, because
// buffered bytes may only reach the disk there.
void writeBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
        throw std::runtime_error("cannot write the fuzz input to " + path);
    }
}

// The pointer `action` threw (owned), or null when it returned normally.
template <typename Action>
std::unique_ptr<std::exception> thrownBy(Action&& action) {
    // Only exceptions thrown as pointers are caught, and the unique_ptr takes over deleting them.
    // One thrown by value passes through and leaves the harness, so it is not mistaken for a
    // refusal.
    try {
        action();
    } catch (std::exception* e) {
        return std::unique_ptr<std::exception>(e);
    }
    return nullptr;
}

// --- an independent reading of the line rules ----------------------------------------

struct TextLine {
    long number = 0;  // from 1, blank lines counted
    bool hasTab = false;  // a tab, a carriage return or a NUL inside the line, or a UTF-16 mark: a format error
    // Left empty when hasTab is set, so hasTab has to be tested before `fields[0]` is used.
    std::vector<std::string> fields;
};

// A run of blanks separates once and trailing blanks add nothing, but a leading blank yields an
// empty first field: "A  1 " gives "A", "1", while " A 1" gives "", "A", "1". The callers treat
// that empty id as an error of the line.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t position = 0;
    for (;;) {
        std::size_t blank = line.find(' ', position);
        fields.push_back(line.substr(position, blank == std::string::npos ? std::string::npos : blank - position));
        if (blank == std::string::npos) {
            break;
        }
        position = line.find_first_not_of(' ', blank);
        if (position == std::string::npos) {
            break;  // trailing blanks
        }
    }
    return fields;
}

// Searching backwards from position 0 can only match at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The lines of `text` from byte `first` on, without their "\n" or "\r\n" ends.
std::vector<std::string> linesOf(const std::string& text, std::size_t first = 0) {
    // Empty lines are kept so that the callers can count line numbers. A final line feed opens no
    // further line: "a\n" is one line, "a\n\nb" is three. Only one carriage return is taken off,
    // so "a\r\r\n" keeps one inside the line, where the callers find it.
    std::vector<std::string> lines;
    for (std::size_t start = first; start < text.size();) {
        std::size_t feed = text.find('\n', start);
        std::size_t stop = feed == std::string::npos ? text.size() : feed;
        lines.push_back(text.substr(start, stop - start));
        if (!lines.back().empty() && lines.back().back() == '\r') {
            lines.back().pop_back();
        }
        start = stop + 1;
    }
    return lines;
}

// The non-blank lines of `text`, split into fields; a UTF-8 byte-order mark at the
// start of the text is no part of the first line.
std::vector<TextLine> textLines(const std::string& text) {
    std::vector<TextLine> lines;
    long number = 0;
    bool utf16 = startsWith(text, "\xFF\xFE") || startsWith(text, "\xFE\xFF");
    for (std::string& line : linesOf(text, startsWith(text, "\xEF\xBB\xBF") ? 3 : 0)) {
        ++number;
        // Blank means empty or spaces only. A line holding just a tab goes on and is flagged.
        if (line.find_first_not_of(' ') == std::string::npos) {
            continue;
        }
        TextLine parsed;
        parsed.number = number;
        // The length 3 is needed: without it the string would end before the NUL, and NUL bytes
        // inside a line would go unnoticed.
        parsed.hasTab = line.find_first_of(std::string("\t\r\0", 3)) != std::string::npos || (number == 1 && utf16);
        if (!parsed.hasTab) {
            parsed.fields = fieldsOf(line);
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// A code as the C library reads it; empty when it is no 32-bit integer.
std::optional<int> codeOf(const std::string& field) {
    const char* text = field.c_str();
    char* end = nullptr;
    errno = 0;
    // The end is only checked for "no digits at all", so "12x" reads as 12 while "x" is refused.
    // errno is cleared beforehand because strtoll sets it on overflow but does not reset it.
    // 2147483648 fits a long long and is refused by the range check instead.
    long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// What a genotype or phase file should read as.
struct CodeFile {
    long badLine = 0;  // first line the reader must reject; 0 when none
    std::vector<std::pair<std::string, std::vector<int>>> records;
};

// Reads in file order and stops at the first bad line, whatever makes it bad. A line with just an
// id is valid and gives an empty list of codes, and an id may come again: what a repeat means is
// left to the checks, because genotypes and phases treat it differently.
CodeFile expectedCodeFile(const std::string& text) {
    CodeFile file;
    for (const TextLine& line : textLines(text)) {
        if (line.hasTab || line.fields[0].empty()) {
            file.badLine = line.number;
            return file;
        }
        std::vector<int> codes;
        for (std::size_t i = 1; i < line.fields.size(); ++i) {
            std::optional<int> code = codeOf(line.fields[i]);
            if (!code) {
                file.badLine = line.number;
                return file;
            }
            codes.push_back(*code);
        }
        file.records.emplace_back(line.fields[0], std::move(codes));
    }
    return file;
}

struct PedigreeFile {
    long badLine = 0;
    // Whole lines in file order. rowIsValid has let them through, so each has at least three
    // fields; anything after the third is carried along but not compared.
    std::vector<std::vector<std::string>> rows;
};

// The two parents must differ unless both are NOPARENT, so "C A A" is refused. `earlierIds` holds
// only ids that had a line of their own: a parent may be named before its line, or have none.
// Loops among the parents are not refused here; checkOrder deals with them.
bool rowIsValid(const std::vector<std::string>& row, const std::set<std::string>& earlierIds) {
    return row.size() >= 3 && !row[0].empty() && row[0] != NOPARENT && earlierIds.count(row[0]) == 0 &&
           (row[1] != row[2] || row[1] == NOPARENT);
}

PedigreeFile expectedPedigreeFile(const std::string& text) {
    PedigreeFile file;
    std::vector<TextLine> lines = textLines(text);
    for (const TextLine& line : lines) {
        if (line.hasTab) {  // found while reading, before any row is looked at
            file.badLine = line.number;
            return file;
        }
    }
    std::set<std::string> ids;
    for (const TextLine& line : lines) {
        if (!rowIsValid(line.fields, ids)) {
            file.badLine = line.number;
            return file;
        }
        ids.insert(line.fields[0]);
        file.rows.push_back(line.fields);
    }
    return file;
}

// --- data built without the core's code conversions ------------------------------------

Genotype genotypeOf(const std::vector<int>& codes) {
    // Each code becomes two bits, homo and additional: 0 is 1,0; 1 is 0,0; 2 is 1,1; and every
    // other code is 0,1. A 7 and a 9 are therefore the same genotype.
    Bitset homo(codes.size());
    Bitset additional(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        homo[i] = codes[i] == 0 || codes[i] == 2;
        additional[i] = codes[i] != 0 && codes[i] != 1;
    }
    return Genotype(homo, additional, 0);
}

Haplotype haplotypeOf(const std::vector<int>& codes) {
    // Each code becomes a phase and a missing bit: 0 is 0,0; 1 is 1,0; 9 is 0,1. Any other code,
    // such as 2, sets both, so it counts as missing but differs from a 9 bit for bit.
    Bitset phase(codes.size());
    Bitset missing(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        phase[i] = codes[i] != 0 && codes[i] != 9;
        missing[i] = codes[i] != 0 && codes[i] != 1;
    }
    return Haplotype(phase, missing, 0, 0);
}

// Stricter than comparing codes: used where a read or a failed read must give exactly the expected
// bits.
bool sameBits(const Genotype& a, const Genotype& b) {
    return a.homo == b.homo && a.additional == b.additional && a.startPosition == b.startPosition;
}

bool sameBits(const Haplotype& a, const Haplotype& b) {
    return a.phase == b.phase && a.missing == b.missing && a.startPosition == b.startPosition && a.weight == b.weight;
}

// Equal as codes: every locus with the missing bit set reads 9, whatever its allele bit.
bool sameCodes(const Haplotype& a, const Haplotype& b) {
    // A code of 2 sets both bits but reads as 9, and a 9 read from a file sets only the missing
    // bit. Taking the missing loci out of the allele bits makes the two equal, which the phase
    // round trip needs.
    return a.missing == b.missing && a.phase.size() == b.phase.size() && (a.phase - a.missing) == (b.phase - b.missing) &&
           a.startPosition == b.startPosition && a.weight == b.weight;
}

// --- the fixed pedigree the genotype and phase files are read into -------------------------

// C has data of its own before any file is read, so the checks see both what a
// file replaces or appends to and what it must leave alone. S is a placeholder.
std::unique_ptr<Pedigree> fixturePedigree() {
    auto pedigree = std::make_unique<Pedigree>(
        std::vector<std::vector<std::string>>{{"A", "0", "0"}, {"B", "0", "0"}, {"C", "A", "B"}, {"D", "C", "S"}});
    Individual& c = *(*pedigree)["C"];
    // The 7, and the 2 in the second haplotype below, are codes outside the usual ones, so the
    // round trips also meet data that is not written as it was given.
    c.genotype = std::make_shared<Genotype>(genotypeOf({0, 1, 2, 9, 7}));
    c.haplotypes.push_back(std::make_shared<Haplotype>(haplotypeOf({0, 1, 9, 1, 0})));
    c.haplotypes.push_back(std::make_shared<Haplotype>(haplotypeOf({0, 0, 9, 1, 2})));
    return pedigree;
}

const std::string kPriorId = "C";
// Must equal the number of haplotypes fixturePedigree gives C, since the phase round trip looks
// for the reread ones from this index on.
constexpr std::size_t kPriorHaplotypes = 2;

std::size_t priorHaplotypes(const std::string& id) { return id == kPriorId ? kPriorHaplotypes : 0; }

// The genotype and haplotype objects of every individual, with copies of their bits.
struct Holding {
    // Holding the object alive keeps its address from being used again, so an equal pointer later
    // proves that it is the same object.
    std::shared_ptr<Genotype> genotype;
    // Pointer comparison alone would miss an object altered in place; the copy shows that.
    std::unique_ptr<Genotype> genotypeCopy;
    std::vector<std::shared_ptr<Haplotype>> haplotypes;
    std::vector<Haplotype> haplotypeCopies;
};

// A snapshot to take before a read. Individuals without a genotype keep null in both genotype
// members, so absence can be compared as well.
std::map<std::string, Holding> holdings(const Pedigree& pedigree) {
    std::map<std::string, Holding> all;
    for (const auto& [id, individual] : pedigree.individuals) {
        Holding& holding = all[id];
        holding.genotype = individual->genotype;
        if (individual->genotype) {
            holding.genotypeCopy = std::make_unique<Genotype>(*individual->genotype);
        }
        holding.haplotypes = individual->haplotypes;
        for (const auto& haplotype : individual->haplotypes) {
            holding.haplotypeCopies.push_back(*haplotype);
        }
    }
    return all;
}

// Demands the same individuals, the same objects and the same bits in them. A reader that replaced
// an object by an equal one before failing is reported too.
std::string checkUnchanged(const Pedigree& pedigree, const std::map<std::string, Holding>& before) {
    std::map<std::string, Holding> after = holdings(pedigree);
    if (after.size() != before.size()) {
        return "a failed read changed the set of individuals";
    }
    for (const auto& [id, was] : before) {
        const Holding& now = after.at(id);
        // The copies are looked at only after the pointers were found equal and not null, so both
        // copies exist when they are dereferenced.
        bool genotypeKept = now.genotype == was.genotype &&
                            (!was.genotype || sameBits(*now.genotypeCopy, *was.genotypeCopy));
        // Comparing the vectors compares pointers and length, which makes the index into
        // `now.haplotypeCopies` below valid.
        bool haplotypesKept = now.haplotypes == was.haplotypes;
        for (std::size_t i = 0; haplotypesKept && i < was.haplotypes.size(); ++i) {
            haplotypesKept = sameBits(now.haplotypeCopies[i], was.haplotypeCopies[i]);
        }
        if (!genotypeKept || !haplotypesKept) {
            return "a failed read changed the data of '" + id + "'";
        }
    }
    return "";
}

// A read that threw: it must be a format error for the expected line of this file,
// and the pedigree (when there is one) must be as before.
std::string checkRejected(const std::exception& thrown, const std::string& path, long expectedLine) {
    // The library's exception types arrive as std::exception, so the cast decides whether this is
    // a format error at all.
    const auto* format = dynamic_cast<const FileFormatException*>(&thrown);
    if (format == nullptr) {
        return std::string("reader threw something other than a format error: ") + thrown.what();
    }
    // Zero means the independent reading found no fault, so even a proper format error is then a
    // disagreement.
    if (expectedLine == 0) {
        return std::string("reader rejected a valid file: ") + format->what();
    }
    if (format->path != path || format->line != expectedLine) {
        return "error names the wrong place (expected line " + std::to_string(expectedLine) + "): " + format->what();
    }
    return "";
}

// --- pedigree files --------------------------------------------------------------------

std::string checkParentLink(const Individual& offspring, const Individual* parent, const std::string& parentId) {
    // The link is checked both ways: the offspring must point to a parent with the right id, and
    // that parent must list this very object, compared by address.
    if (parent == nullptr || parent->id != parentId) {
        return "individual '" + offspring.id + "' is not linked to parent '" + parentId + "'";
    }
    if (std::find(parent->offsprings.begin(), parent->offsprings.end(), &offspring) == parent->offsprings.end()) {
        return "parent '" + parentId + "' does not list offspring '" + offspring.id + "'";
    }
    return "";
}

std::string checkLinks(const Pedigree& pedigree, const PedigreeFile& file) {
    // The pedigree is expected to hold an entry for NOPARENT besides the ids of the file. Parents
    // without a line of their own must be there as well.
    std::set<std::string> expectedIds{NOPARENT};
    for (const auto& row : file.rows) {
        expectedIds.insert(row.begin(), row.begin() + 3);
    }
    std::set<std::string> ids;
    for (const auto& entry : pedigree.individuals) {
        ids.insert(entry.first);
    }
    if (ids != expectedIds) {
        return "the pedigree does not hold exactly the ids and parents of the file";
    }
    for (const auto& row : file.rows) {
        const Individual& individual = *pedigree.individuals.at(row[0]);
        if (individual.id != row[0] || individual.sireId != row[1] || individual.damId != row[2]) {
            return "individual '" + row[0] + "' does not carry the parents of its line";
        }
    }
    for (const auto& [id, individual] : pedigree.individuals) {
        if (individual->id != id) {
            return "the entry under '" + id + "' is individual '" + individual->id + "'";
        }
        // Everyone else must have both links. With just one parent known, the other id is
        // NOPARENT, and the link must then lead to the NOPARENT entry, which lists the offspring
        // like a real parent.
        if (id == NOPARENT || individual->founder) {
            if (individual->sire != nullptr || individual->dam != nullptr) {
                return "founder '" + id + "' has a parent link";
            }
            continue;
        }
        std::string problem = checkParentLink(*individual, individual->sire, individual->sireId);
        if (problem.empty()) {
            problem = checkParentLink(*individual, individual->dam, individual->damId);
        }
        if (!problem.empty()) {
            return problem;
        }
    }
    return "";
}

// The pedigree is not const because sorting fills its order and generations. Placed individuals
// must stand once, in the generation they carry and after both parents; all the others must be
// reported unplaced.
std::string checkOrder(Pedigree& pedigree) {
    pedigree.sortPedigree();
    std::map<const Individual*, std::size_t> position;
    for (std::size_t i = 0; i < pedigree.sortedIndividuals.size(); ++i) {
        // emplace does not overwrite, so a false result means the individual already had a place.
        if (!position.emplace(pedigree.sortedIndividuals[i], i).second) {
            return "individual '" + pedigree.sortedIndividuals[i]->id + "' is placed twice";
        }
    }
    for (std::size_t g = 0; g < pedigree.generations.size(); ++g) {
        for (const Individual* individual : pedigree.generations[g]) {
            if (individual->generation != static_cast<int>(g)) {
                return "individual '" + individual->id + "' is listed in another generation than its own";
            }
        }
    }
    for (const auto& [individual, at] : position) {
        if (individual->founder || individual->id == NOPARENT) {
            continue;
        }
        for (const Individual* parent : {individual->sire, individual->dam}) {
            auto parentAt = position.find(parent);
            // The tests stop at the first that holds, so a null or unplaced parent is reported
            // before its position or generation is read.
            if (parentAt == position.end() || parentAt->second >= at || parent->generation >= individual->generation) {
                return "individual '" + individual->id + "' is ordered before its parent";
            }
        }
    }
    std::vector<std::string> unplaced = pedigree.unplacedIndividuals();
    // `position` holds each placed individual once, so the sum comes out right only if nobody was
    // lost or counted twice.
    if (position.size() + unplaced.size() != pedigree.individuals.size()) {
        return "placed and unplaced individuals do not add up to the pedigree";
    }
    for (const std::string& id : unplaced) {
        const Individual& individual = *pedigree.individuals.at(id);
        // An individual may stay unplaced only while a parent is. Where A has the sire B and B the
        // sire A, neither can come first, so both are rightly reported; one whose parents both
        // have places is not.
        bool parentsPlaced = position.count(individual.sire) > 0 && position.count(individual.dam) > 0;
        if (position.count(&individual) > 0 || parentsPlaced) {
            return "individual '" + id + "' is reported unplaced although both parents are placed";
        }
    }
    return "";
}

// There is no earlier pedigree to compare after a failed read, since the constructor itself reads
// the file. Links are checked before the order, because checkOrder follows the parent pointers.
std::string runPedigree(const std::string& path, const std::string& text) {
    PedigreeFile expected = expectedPedigreeFile(text);
    std::unique_ptr<Pedigree> pedigree;
    if (auto thrown = thrownBy([&] { pedigree = std::make_unique<Pedigree>(path); })) {
        return checkRejected(*thrown, path, expected.badLine);
    }
    if (expected.badLine != 0) {
        return "pedigree reader accepted a bad line " + std::to_string(expected.badLine);
    }
    std::string problem = checkLinks(*pedigree, expected);
    return problem.empty() ? checkOrder(*pedigree) : problem;
}

// --- genotype files --------------------------------------------------------------------

std::string checkGenotypesRead(const Pedigree& pedigree, const CodeFile& file, bool initAll,
                               const std::map<std::string, Holding>& before) {
    // A later record replaces an earlier one of the same id, so with "C 0" followed by "C 1" C
    // must end up with 1.
    std::map<std::string, const std::vector<int>*> lastRecord;
    int locusCount = 0;
    for (const auto& [id, codes] : file.records) {
        lastRecord[id] = &codes;
        // The length for individuals the file leaves out comes from the first record that has any
        // codes; records of a bare id are passed over.
        if (locusCount == 0) {
            locusCount = static_cast<int>(codes.size());
        }
    }
    for (const auto& [id, individual] : pedigree.individuals) {
        const Holding& was = before.at(id);
        auto record = lastRecord.find(id);
        std::unique_ptr<Genotype> expected;
        // The expectation is, in this order: the record of the file, the genotype held before, an
        // all-missing one under initAll, or none. In the second case the object itself must be the
        // old one, not merely an equal one.
        if (record != lastRecord.end()) {
            expected = std::make_unique<Genotype>(genotypeOf(*record->second));
        } else if (was.genotype) {
            if (individual->genotype != was.genotype) {
                return "the genotype of '" + id + "', which the file does not name, was replaced";
            }
            expected = std::make_unique<Genotype>(*was.genotypeCopy);
        } else if (initAll) {
            expected = std::make_unique<Genotype>(genotypeOf(std::vector<int>(locusCount, 9)));
        }
        // The negations compare presence first, so the bits are compared only when both genotypes
        // exist.
        if (!expected != !individual->genotype || (expected && !sameBits(*expected, *individual->genotype))) {
            return "individual '" + id + "' does not hold the genotype the file gives it";
        }
        // Haplotypes must stay the same objects when there were some before or initAll is off.
        // Only an individual without haplotypes under initAll gets new ones.
        if (!was.haplotypes.empty() || !initAll) {
            if (individual->haplotypes != was.haplotypes) {
                return "reading genotypes changed the haplotypes of '" + id + "'";
            }
            continue;
        }
        const auto& haplotypes = individual->haplotypes;
        // Under initAll `expected` is never null here. Each haplotype must be as long as the
        // individual's own genotype, whose record may differ in length from the first. The two
        // must be separate objects, or a change to one would show in the other.
        if (haplotypes.size() != 2 || !haplotypes[0] || !haplotypes[1] || haplotypes[0] == haplotypes[1] ||
            !sameBits(*haplotypes[0], haplotypeOf(std::vector<int>(expected->homo.size(), 9))) ||
            !sameBits(*haplotypes[1], haplotypeOf(std::vector<int>(expected->homo.size(), 9)))) {
            return "initAll did not give '" + id + "' two separate all-missing haplotypes";
        }
    }
    return "";
}

// Rereads into a fresh fixture, which knows the same individuals. Presence is compared along with
// the bits, so someone without a genotype must also come back without one.
std::string checkGenotypeRoundTrip(Pedigree& pedigree) {
    const std::string out = scratch().path("genotypes.out");
    if (auto thrown = thrownBy([&] { pedigree.writeOutGenotypes(out); })) {
        return std::string("writing genotypes failed: ") + thrown->what();
    }
    std::unique_ptr<Pedigree> reread = fixturePedigree();
    if (auto thrown = thrownBy([&] { reread->addGenotypeInfoFromFile(out, false); })) {
        return std::string("the written genotype file does not read back: ") + thrown->what();
    }
    for (const auto& [id, individual] : pedigree.individuals) {
        const auto& back = reread->individuals.at(id)->genotype;
        if (!back != !individual->genotype || (back && !sameBits(*back, *individual->genotype))) {
            return "genotype of '" + id + "' changed on its way through the genotype file";
        }
    }
    return "";
}

// Writes haplotypes 0 and 1 of every individual, reads them back into a fresh
// fixture and expects them behind the haplotypes the fixture already holds.
std::string checkPhaseRoundTrip(Pedigree& pedigree) {
    // Everyone must hold at least two haplotypes, as indices 0 and 1 are read without a test.
    // runGenotypes calls it only under initAll, and runPhase only after
    // everyoneHoldsTwoHaplotypes.
    const std::string out = scratch().path("phase.out");
    if (auto thrown = thrownBy([&] { pedigree.writeOutPhase(out); })) {
        return std::string("writing phase failed: ") + thrown->what();
    }
    std::unique_ptr<Pedigree> reread = fixturePedigree();
    if (auto thrown = thrownBy([&] { reread->addPhaseInfoFromFile(out); })) {
        return std::string("the written phase file does not read back: ") + thrown->what();
    }
    for (const auto& [id, individual] : pedigree.individuals) {
        const auto& back = reread->individuals.at(id)->haplotypes;
        // For C the fresh fixture already holds two, so its reread haplotypes are numbers 2 and 3
        // of four; for everybody else they are 0 and 1.
        std::size_t prior = priorHaplotypes(id);
        if (back.size() != prior + 2 || !sameCodes(*back[prior], *individual->haplotypes[0]) ||
            !sameCodes(*back[prior + 1], *individual->haplotypes[1])) {
            return "haplotypes of '" + id + "' changed on their way through the phase file";
        }
    }
    return "";
}

// Strict reading refuses more than the lenient one (with a format error, changing
// nothing), but what it accepts it reads exactly as the lenient one does.
std::string checkStrictReading(const std::string& path) {
    // Reads the file into two fixtures and compares the outcomes. The lenient result only serves
    // as the measure here, since checkGenotypesRead has already judged it.
    std::unique_ptr<Pedigree> lenient = fixturePedigree();
    bool lenientRead = !thrownBy([&] { lenient->addGenotypeInfoFromFile(path, false); });
    std::unique_ptr<Pedigree> strict = fixturePedigree();
    std::map<std::string, Holding> before = holdings(*strict);
    if (auto thrown = thrownBy([&] { strict->addGenotypeInfoFromFile(path, false, true); })) {
        if (dynamic_cast<const FileFormatException*>(thrown.get()) == nullptr) {
            return std::string("strict reading threw something other than a format error: ") + thrown->what();
        }
        // No line is checked for a strict refusal, because the expected reading does not know the
        // stricter rules. Only the kind of error and the untouched data are.
        return checkUnchanged(*strict, before);
    }
    if (!lenientRead) {
        return "strict reading accepted a file the lenient reading refuses";
    }
    for (const auto& [id, individual] : strict->individuals) {
        const auto& other = lenient->individuals.at(id)->genotype;
        if (!other != !individual->genotype || (other && !sameBits(*other, *individual->genotype))) {
            return "strict reading gave '" + id + "' another genotype than the lenient reading";
        }
    }
    return "";
}

// A column range of a file the reader accepts reads as the slice of the whole read,
// though the fields outside it are passed over unread: ranges within the shortest
// record, read as the last columns where every record ends there.
std::string checkColumnReading(const std::string& path, const CodeFile& file) {
    if (file.records.empty()) {
        return "";
    }
    // Records may differ in length. Ranges are taken within the shortest so that every record has
    // all their columns; the longest is needed to tell when all of them end there.
    std::size_t shortest = file.records[0].second.size(), longest = 0;
    std::set<std::string> named;
    for (const auto& [id, codes] : file.records) {
        shortest = std::min(shortest, codes.size());
        longest = std::max(longest, codes.size());
        named.insert(id);
    }
    std::unique_ptr<Pedigree> whole = fixturePedigree();
    if (thrownBy([&] { whole->addGenotypeInfoFromFile(path, false); })) {
        return "";  // refused as a whole (a NUL byte, say): nothing to slice
    }
    // The whole, an inner part and a narrow middle. A shortest record of 10 codes gives 0 to 10, 3
    // to 8 and the empty range 5 to 5; one of 7 codes gives 0 to 7, 2 to 6 and 3 to 4.
    const std::pair<std::size_t, std::size_t> ranges[] = {
        {0, shortest}, {shortest / 3, shortest - shortest / 4}, {shortest / 2, (shortest + 1) / 2}};
    for (const auto& columns : ranges) {
        const std::size_t first = columns.first, end = columns.second;  // lambdas cannot capture bindings
        const std::string range = "columns " + std::to_string(first) + " to " + std::to_string(end);
        // No range ends beyond the shortest record, so reaching the longest means that all records
        // have the same length.
        const bool last = end == longest;  // then every record holds exactly `end` codes
        std::unique_ptr<Pedigree> part = fixturePedigree();
        if (auto thrown = thrownBy([&] { part->addGenotypeColumnsFromFile(path, false, first, end, last); })) {
            return "reading " + range + " failed: " + thrown->what();
        }
        for (const auto& [id, individual] : whole->individuals) {
            if (named.count(id) == 0) continue;  // what the fixture held stays whole
            const auto& slice = part->individuals.at(id)->genotype;
            if (!individual->genotype != !slice) {
                return range + " gave '" + id + "' a genotype the whole read does not, or none where it does";
            }
            if (!slice) continue;
            const std::vector<int> all = individual->genotype->toIntArray();
            // The slice lies within `all`, because a named individual holds one of the file's
            // records and none is shorter than the range's end.
            if (slice->toIntArray() != std::vector<int>(all.begin() + first, all.begin() + end)) {
                return range + " of '" + id + "' differ from the whole read's";
            }
        }
    }
    return "";
}

// Each mode starts from a new fixture, since the first read would change what the second one
// should find. A correct rejection moves on to the next mode instead of returning, so both must
// refuse the same line.
std::string runGenotypes(const std::string& path, const std::string& text) {
    CodeFile expected = expectedCodeFile(text);
    for (bool initAll : {false, true}) {
        std::unique_ptr<Pedigree> pedigree = fixturePedigree();
        std::map<std::string, Holding> before = holdings(*pedigree);
        if (auto thrown = thrownBy([&] { pedigree->addGenotypeInfoFromFile(path, initAll); })) {
            std::string problem = checkRejected(*thrown, path, expected.badLine);
            if (problem.empty()) {
                problem = checkUnchanged(*pedigree, before);
            }
            if (!problem.empty()) {
                return problem;
            }
            continue;
        }
        if (expected.badLine != 0) {
            return "genotype reader accepted a bad line " + std::to_string(expected.badLine);
        }
        std::string problem = checkGenotypesRead(*pedigree, expected, initAll, before);
        if (problem.empty()) {
            problem = checkGenotypeRoundTrip(*pedigree);
        }
        // Without initAll some individuals of the fixture have no haplotypes, and the phase round
        // trip needs two for everyone.
        if (problem.empty() && initAll) {
            problem = checkPhaseRoundTrip(*pedigree);
        }
        if (!problem.empty()) {
            return (initAll ? "with initAll: " : "") + problem;
        }
    }
    // These two also run for a rejected file. The column check then ends at its own whole read,
    // and the strict check insists that the strict reader refuses the file too.
    if (std::string problem = checkColumnReading(path, expected); !problem.empty()) {
        return problem;
    }
    return checkStrictReading(path);
}

// --- phase files -----------------------------------------------------------------------

std::string checkPhaseRead(const Pedigree& pedigree, const CodeFile& file,
                           const std::map<std::string, Holding>& before) {
    // Unlike genotypes, repeated ids add up: each line becomes one more haplotype, in file order.
    std::map<std::string, std::vector<const std::vector<int>*>> records;
    for (const auto& [id, codes] : file.records) {
        records[id].push_back(&codes);
    }
    for (const auto& [id, individual] : pedigree.individuals) {
        const Holding& was = before.at(id);
        const auto& haplotypes = individual->haplotypes;
        // The lookup makes an empty list for someone the file does not name, who must then hold
        // just the earlier haplotypes.
        const auto& appended = records[id];
        // The size is tested first, so std::equal never runs past the end. It compares pointers:
        // the earlier haplotypes must still be the same objects, at the front.
        if (haplotypes.size() != was.haplotypes.size() + appended.size() ||
            !std::equal(was.haplotypes.begin(), was.haplotypes.end(), haplotypes.begin())) {
            return "individual '" + id + "' does not hold its earlier haplotypes followed by the file's";
        }
        for (std::size_t i = 0; i < appended.size(); ++i) {
            if (!sameBits(*haplotypes[was.haplotypes.size() + i], haplotypeOf(*appended[i]))) {
                return "haplotype " + std::to_string(was.haplotypes.size() + i) + " of '" + id +
                       "' does not hold the codes of its line";
            }
        }
    }
    return "";
}

// Counts every entry of the pedigree, the placeholder S included, so only a phase file with enough
// lines for each of them leads to the round trip.
bool everyoneHoldsTwoHaplotypes(const Pedigree& pedigree) {
    for (const auto& entry : pedigree.individuals) {
        if (entry.second->haplotypes.size() < 2) {
            return false;
        }
    }
    return true;
}

// Too few haplotypes somewhere: writing must refuse before touching the target.
std::string checkPhaseWriteRefused(Pedigree& pedigree) {
    const std::string out = scratch().path("phase.out");
    // An earlier input may have left a file of this name. Without removing it, the existence test
    // below could not tell an old file from one just written.
    std::remove(out.c_str());
    auto thrown = thrownBy([&] { pedigree.writeOutPhase(out); });
    // Finishing without an exception and throwing another type both count as not refused.
    if (!thrown || dynamic_cast<InvalidDataException*>(thrown.get()) == nullptr) {
        return "writing phase with too few haplotypes was not refused";
    }
    if (std::filesystem::exists(out)) {
        return "a refused phase write left a file behind";
    }
    return "";
}

std::string runPhase(const std::string& path, const std::string& text) {
    CodeFile expected = expectedCodeFile(text);
    std::unique_ptr<Pedigree> pedigree = fixturePedigree();
    std::map<std::string, Holding> before = holdings(*pedigree);
    if (auto thrown = thrownBy([&] { pedigree->addPhaseInfoFromFile(path); })) {
        std::string problem = checkRejected(*thrown, path, expected.badLine);
        return problem.empty() ? checkUnchanged(*pedigree, before) : problem;
    }
    if (expected.badLine != 0) {
        return "phase reader accepted a bad line " + std::to_string(expected.badLine);
    }
    std::string problem = checkPhaseRead(*pedigree, expected, before);
    if (!problem.empty()) {
        return problem;
    }
    // What must happen on writing depends on the data read: with two haplotypes everywhere it has
    // to succeed and read back, otherwise it has to refuse.
    return everyoneHoldsTwoHaplotypes(*pedigree) ? checkPhaseRoundTrip(*pedigree) : checkPhaseWriteRefused(*pedigree);
}

// Three markers on two chromosomes, in the four columns of a PLINK .map.
constexpr const char* kPedMap = "1 m1 0 10\n1 m2 0 20\n2 m3 0 5\n";

// Counts and ids are compared before the loops, which index both sets with the sizes of the first
// one.
std::string sameSets(const GenotypeSet& read, const GenotypeSet& back) {
    if (back.ids != read.ids) return "VCF round trip changed the sample ids";
    if (back.map.size() != read.map.size()) return "VCF round trip changed the number of markers";
    for (std::size_t m = 0; m < read.map.size(); ++m) {
        const Marker& a = read.map.markers[m];
        const Marker& b = back.map.markers[m];
        // One difference is allowed: a missing second allele may come back as "<ALT>". The
        // reverse, or a change of the first allele, is an error.
        if (a.id != b.id || a.chromosome != b.chromosome || a.position != b.position || a.allele1 != b.allele1 ||
            (a.allele2 != b.allele2 && !(a.allele2.empty() && b.allele2 == "<ALT>"))) {
            return "VCF round trip changed marker " + std::to_string(m + 1);
        }
    }
    for (std::size_t s = 0; s < read.ids.size(); ++s) {
        if (read.genotypes[s]->toIntArray() != back.genotypes[s]->toIntArray()) {
            return "VCF round trip changed the calls of sample " + read.ids[s];
        }
    }
    return "";
}

// There is no independent reading of VCF here, so a refusal is checked only for its type. An
// accepted file must have consistent sizes and survive a round trip.
std::string runVcf(const std::string& path) {
    GenotypeSet read;
    if (auto thrown = thrownBy([&] { read = readVcf(path); })) {
        bool expected = dynamic_cast<FileFormatException*>(thrown.get()) != nullptr ||
                        dynamic_cast<FileException*>(thrown.get()) != nullptr;
        return expected ? "" : std::string("VCF reader threw an unexpected exception: ") + thrown->what();
    }
    if (read.genotypes.size() != read.ids.size()) return "VCF reader returned a genotype count unlike its sample count";
    for (const auto& genotype : read.genotypes) {
        if (genotype->homo.size() != read.map.size()) return "VCF reader returned a genotype of the wrong length";
    }
    std::vector<VcfSample> samples;
    for (std::size_t s = 0; s < read.ids.size(); ++s) {
        // The samples point into `read`, which must stay as it is until writeVcf has returned.
        samples.push_back({&read.ids[s], read.genotypes[s].get(), nullptr, nullptr});
    }
    const std::string out = scratch().path("out.vcf");
    GenotypeSet back;
    // Writing and rereading share one call, so a format error from either step ends the check
    // without a complaint, while any other exception is reported.
    auto thrown = thrownBy([&] {
        writeVcf(out, read.map, samples);
        back = readVcf(out);
    });
    if (thrown) {
        // A header line htslib accepted may still name a contig it cannot take back.
        return dynamic_cast<FileFormatException*>(thrown.get()) != nullptr
                   ? ""
                   : std::string("VCF round trip threw: ") + thrown->what();
    }
    return sameSets(read, back);
}

// The fuzzed bytes are the .ped; the map beside it is fixed (three markers), so most
// inputs reach the calls. A set that reads is written as .bed and read back.
std::string runPed(const std::string& path) {
    const std::string prefix = scratch().path("ped");
    // readPed takes a prefix and finds the .ped and .map by their endings, so the input is moved
    // to the matching name. The next input is written to its old path again.
    std::rename(path.c_str(), (prefix + ".ped").c_str());
    writeBytes(prefix + ".map", reinterpret_cast<const std::uint8_t*>(kPedMap), std::strlen(kPedMap));
    GenotypeSet read;
    if (auto thrown = thrownBy([&] { read = readPed(prefix); })) {
        // Nothing here predicts which .ped lines are bad; a refusal passes when it is one of the
        // two file exception types.
        bool expected = dynamic_cast<FileFormatException*>(thrown.get()) != nullptr ||
                        dynamic_cast<FileException*>(thrown.get()) != nullptr;
        return expected ? "" : std::string(".ped reader threw an unexpected exception: ") + thrown->what();
    }
    if (read.genotypes.size() != read.ids.size()) return ".ped reader returned a genotype count unlike its sample count";
    for (const auto& genotype : read.genotypes) {
        if (genotype->homo.size() != read.map.size()) return ".ped reader returned a genotype of the wrong length";
    }
    GenotypeSet back;
    if (auto thrown = thrownBy([&] {
            writeBed(prefix + "-back", read);
            back = readBed(prefix + "-back");
        })) {
        return std::string(".bed round trip of a .ped threw: ") + thrown->what();
    }
    // Only the samples and, below, their calls are compared here; checkBedRoundTrip also compares
    // the markers, sexes and families.
    if (back.ids != read.ids || back.sires != read.sires || back.dams != read.dams) {
        return ".bed round trip of a .ped changed the samples";
    }
    for (std::size_t s = 0; s < read.ids.size(); ++s) {
        if (read.genotypes[s]->toIntArray() != back.genotypes[s]->toIntArray()) {
            return ".bed round trip of a .ped changed the calls of sample " + read.ids[s];
        }
    }
    return "";
}

// --- marker maps ------------------------------------------------------------------

enum class MapLayout { Bim, PlinkMap, Text };

// What a map file of `layout` should read as.
struct MapFile {
    // First line the reader must reject, counted from 1 with blank lines; 0 when none.
    long badLine = 0;
    std::vector<Marker> markers;
};

// Tabs separate as well as spaces, and leading separators give no empty field, unlike fieldsOf: a
// tab followed by "1  m1" gives "1" and "m1".
std::vector<std::string> mapFieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while ((start = line.find_first_not_of(" \t", start)) != std::string::npos) {
        // For the last field the search finds nothing and returns the largest value; the minimum
        // turns that into the end of the line.
        std::size_t stop = std::min(line.find_first_of(" \t", start), line.size());
        fields.push_back(line.substr(start, stop - start));
        start = stop;
    }
    return fields;
}

// Stricter than codeOf: after an optional minus only digits may follow, so "12x" and "+5" are
// refused. "-5" is refused for its value, while "-0" passes as 0. A number beyond long long is
// refused through ERANGE.
std::optional<long long> positionOf(const std::string& field) {
    std::size_t digits = field.rfind('-', 0) == 0 ? 1 : 0;
    if (field.size() == digits || field.find_first_not_of("0123456789", digits) != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    long long value = std::strtoll(field.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 0) {
        return std::nullopt;
    }
    return value;
}

// "0" and "." both stand for an unknown allele and become the empty string, the form the
// comparisons use.
std::string alleleOf(const std::string& field) { return field == "0" || field == "." ? "" : field; }

bool startsWithByteOrderMark(const std::string& field) {
    return startsWith(field, "\xEF\xBB\xBF") || startsWith(field, "\xFF\xFE") || startsWith(field, "\xFE\xFF");
}

// The marker of one line's fields, or empty when the line is malformed.
std::optional<Marker> markerOf(const std::vector<std::string>& f, MapLayout layout) {
    // The fewest fields a line may have. Additional ones are ignored for a .bim and a PLINK .map;
    // in the text layout their number decides how the alleles are read.
    const std::size_t minimum = layout == MapLayout::Bim ? 6 : layout == MapLayout::PlinkMap ? 4 : 3;
    if (f.size() < minimum || startsWithByteOrderMark(f[0])) {
        return std::nullopt;
    }
    // The position is the third field of a text map and the fourth of the two PLINK layouts,
    // behind a column that is not read here.
    std::optional<long long> position = positionOf(f[layout == MapLayout::Text ? 2 : 3]);
    if (!position) {
        return std::nullopt;
    }
    if (layout == MapLayout::Bim) {
        return Marker{f[1], f[0], *position, alleleOf(f[4]), alleleOf(f[5])};
    }
    if (layout == MapLayout::PlinkMap) {
        return Marker{f[1], f[0], *position, "", ""};
    }
    // The text layout puts the id before the chromosome, the reverse of the PLINK layouts above.
    // With three fields both alleles stay empty.
    Marker marker{f[0], f[1], *position, "", ""};
    // A single fourth field must hold both alleles. It is split at the first separator, so "A/G"
    // gives A and G, and "A/G/T" gives A and "G/T".
    if (f.size() == 4) {
        std::size_t slash = f[3].find_first_of("/,");
        if (slash == std::string::npos) {
            return std::nullopt;
        }
        marker.allele1 = alleleOf(f[3].substr(0, slash));
        marker.allele2 = alleleOf(f[3].substr(slash + 1));
    } else if (f.size() >= 5) {
        // Only the first allele matters. "A/C" with G would be written as "A/C/G" and read back as
        // A and "C/G", whereas a separator in the second allele survives the split.
        if (f[3].find_first_of("/,") != std::string::npos) {
            return std::nullopt;  // would not read back from the "A1/A2" the writer makes of it
        }
        marker.allele1 = alleleOf(f[3]);
        marker.allele2 = alleleOf(f[4]);
    }
    return marker;
}

// Stops at the first bad line in file order. Blank lines are skipped only after they were counted,
// so the reported number is that of the line in the file.
MapFile expectedMapFile(const std::string& text, MapLayout layout) {
    MapFile file;
    std::set<std::string> ids;
    long number = 0;
    for (std::string& line : linesOf(text)) {
        ++number;
        if (number == 1 && (startsWith(line, "\xFF\xFE") || startsWith(line, "\xFE\xFF"))) {
            file.badLine = number;
            return file;
        }
        if (number == 1 && startsWith(line, "\xEF\xBB\xBF")) {
            line.erase(0, 3);
        }
        // The carriage return of a line end is already gone, so one found here stands inside the
        // line. Tabs are allowed, unlike in textLines. The length 2 keeps the NUL in the searched
        // set.
        if (line.find_first_of(std::string("\r\0", 2)) != std::string::npos) {
            file.badLine = number;
            return file;
        }
        std::vector<std::string> fields = mapFieldsOf(line);
        if (fields.empty()) {
            continue;
        }
        std::optional<Marker> marker = markerOf(fields, layout);
        // A marker id used before makes the later line the bad one. The malformed case comes
        // first, since `marker->id` needs a marker.
        if (!marker || !ids.insert(marker->id).second) {
            file.badLine = number;
            return file;
        }
        file.markers.push_back(std::move(*marker));
    }
    return file;
}

bool sameMarker(const Marker& a, const Marker& b) {
    return a.id == b.id && a.chromosome == b.chromosome && a.position == b.position && a.allele1 == b.allele1 &&
           a.allele2 == b.allele2;
}

// The count is compared before the loop, so the index holds for both lists. `what` opens the
// message and tells the first read from the round trip.
std::string checkMarkers(const MarkerMap& read, const std::vector<Marker>& expected, const char* what) {
    if (read.size() != expected.size()) {
        return std::string(what) + ": " + std::to_string(read.size()) + " markers instead of " +
               std::to_string(expected.size());
    }
    for (std::size_t m = 0; m < expected.size(); ++m) {
        if (!sameMarker(read.markers[m], expected[m])) {
            return std::string(what) + ": marker " + std::to_string(m + 1) + " differs";
        }
    }
    return "";
}

// What a map of `layout` keeps of its markers when written: a PLINK .map has no
// alleles, the text map writes them only as a pair.
std::vector<Marker> writtenMarkers(std::vector<Marker> markers, MapLayout layout) {
    // The expectation for a round trip, changed on a copy. A text marker with only one known
    // allele loses both: A with an empty second allele comes back as two empty ones. A .bim keeps
    // its alleles as they are.
    for (Marker& marker : markers) {
        if (layout == MapLayout::PlinkMap || (layout == MapLayout::Text && (marker.allele1.empty() || marker.allele2.empty()))) {
            marker.allele1.clear();
            marker.allele2.clear();
        }
    }
    return markers;
}

MarkerMap readMap(const std::string& path, MapLayout layout) {
    switch (layout) {
        case MapLayout::Bim:
            return MarkerMap::readBim(path);
        case MapLayout::PlinkMap:
            return MarkerMap::readPlinkMap(path);
        case MapLayout::Text:
            break;
    }
    return MarkerMap::readText(path);
}

void writeMap(const MarkerMap& map, const std::string& path, MapLayout layout) {
    switch (layout) {
        case MapLayout::Bim:
            return map.writeBim(path);
        case MapLayout::PlinkMap:
            return map.writePlinkMap(path);
        case MapLayout::Text:
            return map.writeText(path);
    }
}

// A refusal ends the check once its line is confirmed. An accepted map is compared with the
// expected markers first, then written and read in the same layout.
std::string runMapLayout(const std::string& path, const std::string& text, MapLayout layout) {
    MapFile expected = expectedMapFile(text, layout);
    MarkerMap read;
    if (auto thrown = thrownBy([&] { read = readMap(path, layout); })) {
        return checkRejected(*thrown, path, expected.badLine);
    }
    if (expected.badLine != 0) {
        return "map reader accepted a bad line " + std::to_string(expected.badLine);
    }
    std::string problem = checkMarkers(read, expected.markers, "map read");
    if (!problem.empty()) {
        return problem;
    }
    const std::string out = scratch().path("map.out");
    MarkerMap back;
    if (auto thrown = thrownBy([&] {
            writeMap(read, out, layout);
            back = readMap(out, layout);
        })) {
        return std::string("map round trip threw: ") + thrown->what();
    }
    // Compared with what the layout can keep, not with `read` itself, as a PLINK .map loses its
    // alleles.
    return checkMarkers(back, writtenMarkers(read.markers, layout), "map round trip");
}

// The same bytes read as a .bim, a PLINK .map and a text map.
std::string runMap(const std::string& path, const std::string& text) {
    // Bytes that are a valid map in one layout are often malformed in another, so one input tries
    // both accepting and refusing.
    for (MapLayout layout : {MapLayout::Bim, MapLayout::PlinkMap, MapLayout::Text}) {
        std::string problem = runMapLayout(path, text, layout);
        if (!problem.empty()) {
            return problem;
        }
    }
    return "";
}

// --- PLINK .bed/.bim/.fam ------------------------------------------------------------

// The fuzz input is the .fam, a NUL, the .bim, a NUL, then the .bed: NUL is no
// byte of a valid text file, and the binary .bed comes last so it may hold any.
struct BedParts {
    std::string fam, bim, bed;
};

// Parts behind a NUL that is not there stay empty: without any NUL the whole input is the .fam.
BedParts bedPartsOf(const std::string& input) {
    BedParts parts;
    std::size_t first = input.find('\0');
    parts.fam = input.substr(0, first);
    if (first == std::string::npos) {
        return parts;
    }
    std::size_t second = input.find('\0', first + 1);
    // The length leaves out both separators: in "ab", NUL, "cd", NUL, "e" they stand at 2 and 5,
    // so the .bim is the two bytes from 3 on.
    parts.bim = input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) {
        parts.bed = input.substr(second + 1);
    }
    return parts;
}

// The calls of `bed` decoded byte by byte: 00 -> 0, 01 -> 9, 10 -> 1, 11 -> 2.
std::vector<int> expectedCalls(const std::string& bed, std::size_t samples, std::size_t variants, std::size_t sample) {
    static const int kCodes[4] = {0, 9, 1, 2};
    // Rounded up, as each variant starts on a new byte: five samples take two bytes.
    const std::size_t rowBytes = (samples + 3) / 4;
    std::vector<int> calls;
    for (std::size_t v = 0; v < variants; ++v) {
        // Three header bytes come first, then one row for each variant. With five samples, the
        // call of sample 4 in variant 1 is in byte 3 + 2 + 1 = 6. The index is not tested here, so
        // runBed must have checked the size of the .bed before.
        const auto byte = static_cast<unsigned char>(bed[3 + v * rowBytes + sample / 4]);
        // The first of the four samples in a byte has the lowest two bits, the next one the two
        // above them.
        calls.push_back(kCodes[(byte >> (2 * (sample % 4))) & 3]);
    }
    return calls;
}

std::string checkBedRejected(const std::exception& thrown, const std::string& prefix, const BedParts& parts) {
    if (dynamic_cast<const FileException*>(&thrown) != nullptr) {
        return "";  // an empty part is no file the harness failed to write; any FileException is a fair refusal
    }
    const auto* format = dynamic_cast<const FileFormatException*>(&thrown);
    if (format == nullptr) {
        return std::string("PLINK reader threw something other than a format error: ") + thrown.what();
    }
    // Only the .bim has an independent reading, so only its errors are held against an exact line.
    if (format->path == prefix + ".bim") {
        return checkRejected(thrown, prefix + ".bim", expectedMapFile(parts.bim, MapLayout::Bim).badLine);
    }
    if (format->path == prefix + ".bed" && format->line != 0) {
        return std::string(".bed error names a line: ") + format->what();
    }
    // For the .fam any line is accepted, since nothing here reads that file independently.
    if (format->path != prefix + ".fam" && format->path != prefix + ".bed") {
        return std::string("PLINK reader names no file of the set: ") + format->what();
    }
    return "";
}

// Writes under a prefix of its own, so the files just read are not overwritten. Sample columns are
// compared before the calls, which are indexed by sample.
std::string checkBedRoundTrip(const GenotypeSet& read, const std::string& prefix) {
    GenotypeSet back;
    if (auto thrown = thrownBy([&] {
            writeBed(prefix + "-back", read);
            back = readBed(prefix + "-back");
        })) {
        return std::string(".bed round trip threw: ") + thrown->what();
    }
    if (back.ids != read.ids || back.sires != read.sires || back.dams != read.dams || back.sexes != read.sexes ||
        back.families != read.families) {
        return ".bed round trip changed the samples";
    }
    std::string problem = checkMarkers(back.map, read.map.markers, ".bed round trip");
    if (!problem.empty()) {
        return problem;
    }
    for (std::size_t s = 0; s < read.ids.size(); ++s) {
        if (read.genotypes[s]->toIntArray() != back.genotypes[s]->toIntArray()) {
            return ".bed round trip changed the calls of sample " + read.ids[s];
        }
    }
    return "";
}

std::string runBed(const std::string& input) {
    // Works on the bytes in memory; the file runReaderInput wrote is not used, because the reader
    // needs three files with one prefix.
    const BedParts parts = bedPartsOf(input);
    const std::string prefix = scratch().path("plink");
    for (const auto& [extension, content] : {std::pair{".fam", &parts.fam}, {".bim", &parts.bim}, {".bed", &parts.bed}}) {
        writeBytes(prefix + extension, reinterpret_cast<const std::uint8_t*>(content->data()), content->size());
    }
    GenotypeSet read;
    if (auto thrown = thrownBy([&] { read = readBed(prefix); })) {
        return checkBedRejected(*thrown, prefix, parts);
    }
    MapFile bim = expectedMapFile(parts.bim, MapLayout::Bim);
    if (bim.badLine != 0) {
        return "PLINK reader accepted a bad .bim line " + std::to_string(bim.badLine);
    }
    std::string problem = checkMarkers(read.map, bim.markers, ".bim read");
    if (!problem.empty()) {
        return problem;
    }
    // The number of samples is the reader's own. With at least one marker, the size check below
    // ties it to the input, up to rounding: five to eight samples all take two bytes a row.
    const std::size_t samples = read.ids.size();
    if (read.genotypes.size() != samples || read.sires.size() != samples || read.dams.size() != samples ||
        read.sexes.size() != samples || read.families.size() != samples) {
        return "PLINK reader returned sample columns of different lengths";
    }
    // Has to come before the calls are decoded, because expectedCalls indexes the bytes without a
    // test of its own.
    if (parts.bed.size() != 3 + read.map.size() * ((samples + 3) / 4)) {
        return "PLINK reader accepted a .bed of the wrong size";
    }
    for (std::size_t s = 0; s < samples; ++s) {
        if (read.genotypes[s]->toIntArray() != expectedCalls(parts.bed, samples, read.map.size(), s)) {
            return "the calls of sample " + read.ids[s] + " are not those of the .bed bytes";
        }
    }
    return checkBedRoundTrip(read, prefix);
}

}  // namespace

// A failed check becomes an abort, which a fuzzing engine records as a crash and saves the input
// for. The message goes out first, as nothing after the abort runs.
int fuzzOneInput(Reader reader, const std::uint8_t* data, std::size_t size) {
    std::string problem = runReaderInput(reader, data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "reader check failed: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

// The names are also the directory names of the saved inputs, so a new reader needs an entry here
// as well as a case in runReaderInput. An unknown name gives an empty result instead of a default
// reader.
std::optional<Reader> readerForTarget(const std::string& target) {
    if (target == "fuzz_pedigree") {
        return Reader::Pedigree;
    }
    if (target == "fuzz_genotypes") {
        return Reader::Genotypes;
    }
    if (target == "fuzz_phase") {
        return Reader::Phase;
    }
    if (target == "fuzz_vcf") {
        return Reader::Vcf;
    }
    if (target == "fuzz_ped") {
        return Reader::Ped;
    }
    if (target == "fuzz_map") {
        return Reader::Map;
    }
    if (target == "fuzz_bed") {
        return Reader::Bed;
    }
    return std::nullopt;
}

// Returns an empty string when every check passed. Failing to write the input throws instead, so
// trouble with the disk is not taken for a fault of the reader.
std::string runReaderInput(Reader reader, const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch().path("input");
    writeBytes(path, data, size);
    // Built with an explicit size, so NUL bytes stay in the text and the expectations see the same
    // bytes as the file.
    const std::string text(reinterpret_cast<const char*>(data), size);
    switch (reader) {
        case Reader::Pedigree:
            return runPedigree(path, text);
        case Reader::Genotypes:
            return runGenotypes(path, text);
        case Reader::Phase:
            return runPhase(path, text);
        case Reader::Vcf:
            return runVcf(path);
        case Reader::Ped:
            return runPed(path);
        case Reader::Map:
            return runMap(path, text);
        case Reader::Bed:
            return runBed(text);
    }
    // Reached only for a value that is none of the cases above.
    return "unknown reader";
}

}  // namespace quillmarfuzz
