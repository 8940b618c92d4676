#include <quillmarnative/pedigree/Pedigree.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <quillmarnative/pedigree/IdIndex.h>
#include <quillmarnative/formats/TextFields.h>

namespace quillmarpython {

namespace {

// Pedigree rows with the line each came from, so errors can name it.
struct PedigreeRows {
    std::vector<std::vector<std::string>> rows;
    std::vector<long> lines;
};

PedigreeRows readPedigreeFile(const std::string& path) {
    PedigreeRows result;
    LineReader reader(path);
    std::string_view line;
    std::vector<Field> fields;
    while (reader.next(line)) {
        if (isBlankLine(line)) {
            continue;
        }
        splitFields(line, fields, path, reader.lineNumber());
        std::vector<std::string>& row = result.rows.emplace_back();
        for (const Field& field : fields) {
            row.emplace_back(field.begin(), field.end());
        }
        result.lines.push_back(reader.lineNumber());
    }
    return result;
}

std::shared_ptr<Individual> newRecord(std::string id, std::string sireId, std::string damId, bool founder,
                                      int recordIndex) {
    return std::make_shared<Individual>(std::move(id), std::move(sireId), std::move(damId), founder, recordIndex,
                                        UNKNOWN, nullptr, std::vector<std::shared_ptr<Haplotype>>{}, 0);
}

// Fills an empty pedigree from rows: creates the NOPARENT entry, one record per row,
// links parents known at that row at once, and the rest (creating placeholder
// parents) after the last row. Throws FileFormatException for a malformed row.
class PedigreeBuilder {
public:
    PedigreeBuilder(Pedigree& pedigree, const std::string& source, const std::vector<std::vector<std::string>>& rows,
                    const std::vector<long>& lines)
        : pedigree_(pedigree), source_(source), rows_(rows), lines_(lines),
          index_(rows.size() + 1, RecordId{&records_}) {}

    void build() {
        records_.reserve(rows_.size() + 1);
        recordLines_.reserve(rows_.size() + 1);
        auto noParent = std::shared_ptr<Individual>(new DummyIndividual());
        keep(noParent, 0);
        pedigree_.founders.push_back(noParent);
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            addRow(rows_[i], lines_[i]);
        }
        linkPending();
        enterInKeyOrder();
    }

private:
    void fail(long line, const std::string& detail) const {
        throw new FileFormatException(source_, line, detail);
    }

    void checkRow(const std::vector<std::string>& row, long line) const {
        if (row.size() < 3) {
            fail(line, "expected three fields (id sire dam), found " + std::to_string(row.size()));
        }
        const std::string& id = row[0];
        if (id.empty() || row[1].empty() || row[2].empty()) {
            fail(line, "empty identifier");
        }
        if (id == NOPARENT) {
            fail(line, "'" + NOPARENT + "' means an unknown parent and cannot identify an individual");
        }
        const std::uint32_t earlier = index_.find(id);
        if (earlier != Index::npos) {
            fail(line, "identifier '" + id + "' already listed on line " + std::to_string(recordLines_[earlier]));
        }
        if (row[1] == row[2] && row[1] != NOPARENT) {
            fail(line, "'" + row[1] + "' is given as both sire and dam");
        }
    }

    void addRow(const std::vector<std::string>& row, long line) {
        checkRow(row, line);
        const std::string& sireId = row[1];
        const std::string& damId = row[2];
        bool founder = sireId == NOPARENT && damId == NOPARENT;
        auto individual = newRecord(row[0], sireId, damId, founder, nextRecordIndex_++);
        keep(individual, line);
        Individual* sire = founder ? nullptr : find(sireId);
        Individual* dam = founder ? nullptr : find(damId);
        if (founder) {
            pedigree_.founders.push_back(individual);
        } else if (sire != nullptr && dam != nullptr) {
            sire->addOffspring(individual.get());
            dam->addOffspring(individual.get());
        } else {
            pending_.push_back(individual.get());
        }
    }

    // Records are looked up through a hash index of views of their ids while the
    // pedigree is built, and enter the ordered map once, at the end.
    void keep(const std::shared_ptr<Individual>& record, long line) {
        records_.push_back(record);
        recordLines_.push_back(line);
        index_.insert(record->id, static_cast<std::uint32_t>(records_.size() - 1));
    }

    Individual* find(const std::string& id) const {
        const std::uint32_t found = index_.find(id);
        return found == Index::npos ? nullptr : records_[found].get();
    }

    Individual* parentOrPlaceholder(const std::string& parentId) {
        if (Individual* parent = find(parentId)) {
            return parent;
        }
        auto placeholder = newRecord(parentId, NOPARENT, NOPARENT, true, nextRecordIndex_++);
        keep(placeholder, 0);
        pedigree_.founders.push_back(placeholder);
        return placeholder.get();
    }

    void linkPending() {
        for (Individual* individual : pending_) {
            parentOrPlaceholder(individual->sireId)->addOffspring(individual);
            parentOrPlaceholder(individual->damId)->addOffspring(individual);
        }
    }

    // Entering the ids in key order, each at the end, keeps the map's inserts constant
    // time. The sort compares the first 16 bytes of the ids held in the array being
    // sorted (big-endian, zero-padded: byte-wise order), and reads the records only
    // to break ties, so it does not chase a pointer per comparison.
    void enterInKeyOrder() {
        struct Key {
            std::uint64_t high;
            std::uint64_t low;
            std::uint32_t record;
        };
        auto word = [](const std::string& id, std::size_t from) {
            std::uint64_t value = 0;
            for (std::size_t i = from; i < from + 8; ++i) {
                value = (value << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
            }
            return value;
        };
        std::vector<Key> keys(records_.size());
        for (std::size_t i = 0; i < records_.size(); ++i) {
            const std::string& id = records_[i]->id;
            keys[i] = {word(id, 0), word(id, 8), static_cast<std::uint32_t>(i)};
        }
        std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
            if (a.high != b.high) return a.high < b.high;
            if (a.low != b.low) return a.low < b.low;
            return records_[a.record]->id < records_[b.record]->id;
        });
        for (const Key& key : keys) {
            std::shared_ptr<Individual>& record = records_[key.record];
            std::string id = record->id;
            pedigree_.individuals.emplace_hint(pedigree_.individuals.end(), std::move(id), std::move(record));
        }
    }

    struct RecordId {
        const std::vector<std::shared_ptr<Individual>>* records;
        std::string_view operator()(std::uint32_t record) const { return (*records)[record]->id; }
    };
    using Index = IdIndex<RecordId>;

    Pedigree& pedigree_;
    const std::string& source_;
    const std::vector<std::vector<std::string>>& rows_;
    const std::vector<long>& lines_;
    std::vector<std::shared_ptr<Individual>> records_;
    std::vector<long> recordLines_;  // 0 for NOPARENT and placeholders
    Index index_;
    std::vector<Individual*> pending_;
    int nextRecordIndex_ = 1;
};

// The identifiers placed so far, as checkOffspring's caller keeps them.
struct MapMarks {
    std::map<std::string, bool>& visited;
    void mark(Individual* placed) { visited[placed->id] = true; }
    bool marked(const std::string& id) const {
        auto found = visited.find(id);
        return found != visited.end() && found->second;
    }
    bool markedParent(const Individual*, const std::string& parentId) const { return marked(parentId); }
};

// The same for sortPedigree's own walk, kept in the individuals themselves: every
// generation is set to kUnplaced first, and placing an individual gives it its
// generation, so a test is one load instead of a hash lookup of the id. A link cut
// by the Mendelian correction leaves the parent's id without its pointer; that
// rare case looks the id up in the pedigree.
struct GenerationMarks {
    static constexpr int kUnplaced = -1;
    const Pedigree& pedigree;
    void mark(Individual*) {}  // placing sets the generation
    static bool placed(const Individual* individual) { return individual->generation != kUnplaced; }
    bool marked(const std::string& id) const {
        if (id == NOPARENT) return true;
        const auto found = pedigree.individuals.find(id);
        return found != pedigree.individuals.end() && placed(found->second.get());
    }
    bool markedParent(const Individual* parent, const std::string& parentId) const {
        if (parent != nullptr && parent->id == parentId) return placed(parent);
        return marked(parentId);
    }
};

// Links cut by the Mendelian correction leave a null parent; it counts as generation 0.
int offspringGeneration(const Individual* offspring) {
    int sireGeneration = offspring->sire ? offspring->sire->generation : 0;
    int damGeneration = offspring->dam ? offspring->dam->generation : 0;
    return 1 + std::max(sireGeneration, damGeneration);
}

// Places `individual` in `generation`, then, depth first, each offspring whose
// parents are both placed. An explicit stack of (individual, next offspring) frames
// visits exactly as the recursive walk would, without its depth limit.
template <class Marks>
void placeDepthFirst(Individual* individual, Marks& marks, std::vector<std::vector<Individual*>>& generations,
                     int generation) {
    struct Frame {
        Individual* individual;
        std::size_t nextOffspring;
    };
    std::vector<Frame> stack;
    auto place = [&](Individual* placed, int placedGeneration) {
        marks.mark(placed);
        if (generations.size() <= static_cast<std::size_t>(placedGeneration)) {
            generations.resize(placedGeneration + 1);
        }
        placed->generation = placedGeneration;
        generations[placedGeneration].push_back(placed);
        stack.push_back({placed, 0});
    };
    place(individual, generation);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.nextOffspring == top.individual->offsprings.size()) {
            stack.pop_back();
            continue;
        }
        Individual* offspring = top.individual->offsprings[top.nextOffspring++];
        if (marks.markedParent(offspring->sire, offspring->sireId) && marks.markedParent(offspring->dam, offspring->damId) &&
            !marks.markedParent(offspring, offspring->id)) {
            place(offspring, offspringGeneration(offspring));
        }
    }
}

}  // namespace

Pedigree::Pedigree() = default;

Pedigree::Pedigree(const std::string& path) {
    PedigreeRows input = readPedigreeFile(path);
    PedigreeBuilder(*this, path, input.rows, input.lines).build();
}

Pedigree::Pedigree(const std::vector<std::vector<std::string>>& rows) {
    std::vector<long> rowNumbers(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rowNumbers[i] = static_cast<long>(i) + 1;
    }
    PedigreeBuilder(*this, "<rows>", rows, rowNumbers).build();
}

Individual* Pedigree::operator[](const std::string& id) {
    auto found = individuals.find(id);
    return found == individuals.end() ? nullptr : found->second.get();
}

Individual* Pedigree::operator[](int index) { return sortedIndividuals[index]; }

Individual** Pedigree::begin() {
    if (sortedIndividuals.empty()) {
        sortPedigree();
    }
    return sortedIndividuals.data();
}

Individual** Pedigree::end() {
    if (sortedIndividuals.empty()) {
        sortPedigree();
    }
    return sortedIndividuals.data() + sortedIndividuals.size();
}

void Pedigree::sortPedigree() {
    if (generations.empty()) {
        for (const auto& entry : individuals) entry.second->generation = GenerationMarks::kUnplaced;
        for (const auto& founder : founders) founder->generation = GenerationMarks::kUnplaced;
        GenerationMarks marks{*this};
        for (const auto& founder : founders) {
            if (!marks.placed(founder.get())) placeDepthFirst(founder.get(), marks, generations, 0);
        }
        for (const auto& entry : individuals) {
            if (!marks.placed(entry.second.get())) entry.second->generation = 0;  // left out: ancestry loop
        }
    }
    sortedIndividuals.clear();
    for (const auto& generation : generations) {
        sortedIndividuals.insert(sortedIndividuals.end(), generation.begin(), generation.end());
    }
}

void Pedigree::checkOffspring(Individual* individual, std::map<std::string, bool>* visited,
                              std::vector<std::vector<Individual*>>& generations, int generation) {
    MapMarks marks{*visited};
    placeDepthFirst(individual, marks, generations, generation);
}

int Pedigree::getLength() const { return static_cast<int>(individuals.size()); }

std::vector<std::string> Pedigree::unplacedIndividuals() const {
    std::vector<std::string> unplaced;
    // Each individual is placed at most once, so equal counts mean all were placed.
    if (sortedIndividuals.empty() || sortedIndividuals.size() == individuals.size()) {
        return unplaced;
    }
    std::unordered_set<const Individual*> placed(sortedIndividuals.begin(), sortedIndividuals.end());
    for (const auto& [id, individual] : individuals) {
        if (placed.count(individual.get()) == 0) {
            unplaced.push_back(id);
        }
    }
    return unplaced;
}

}  // namespace quillmarpython
