/*
 * Reads, checks, orders and writes marker maps in three text layouts. The readers share readLines,
 * which enforces field counts and unique ids, and differ in the function that turns fields into a
 * Marker; the writers share writeLines in the same way. Unknown alleles are held as empty strings,
 * and the file forms are translated at the edges. Ordering rests on chromosomeKey, used by both
 * isSorted and sortOrder, while permuted applies an order without changing the original map.
 */
#include <quillmarnative/formats/MarkerMap.h>

#include <algorithm>
#include <charconv>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/formats/OutputFile.h>
#include <quillmarnative/formats/TextFields.h>

namespace quillmarpython {

namespace {

long long parsePosition(std::string_view field, const LineReader& reader) {
    long long value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // All three tests are needed. Text such as 1e6 parses as 1 and stops early, so the end must be
    // checked; a number too large for long long sets the error; and -5 parses cleanly but is
    // negative.
    if (error != std::errc() || end != field.data() + field.size() || value < 0) {
        throw new FileFormatException(reader.path(), reader.lineNumber(),
                                      "base-pair position '" + std::string(field) + "' is not a whole number >= 0");
    }
    return value;
}

bool startsWithByteOrderMark(std::string_view field) {
    for (std::string_view mark : {"\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"}) {
        // substr shortens itself to the field, so a field shorter than the mark simply compares
        // unequal.
        if (field.substr(0, mark.size()) == mark) return true;
    }
    return false;
}

// Refuses what would read as one marker but is not one: a carriage return inside the
// line (a file with CR-only line ends reads as one long line), and a first field
// opening with a byte-order mark, which a map written from it would start with and
// every reader then drops or takes for UTF-16.
void requirePlainLine(std::string_view line, const std::vector<std::string_view>& fields, const LineReader& reader) {
    rejectCarriageReturn(line, reader.path(), reader.lineNumber());
    if (!fields.empty() && startsWithByteOrderMark(fields[0])) {
        throw new FileFormatException(reader.path(), reader.lineNumber(),
                                      "the line starts with a byte-order mark; save the file as UTF-8 without one");
    }
}

// Reads every non-blank line of `path`, handing its fields to `onLine` after checking
// that there are at least `minimum` of them. A repeated id is named at its line.
template <class OnLine>
MarkerMap readLines(const std::string& path, std::size_t minimum, const char* layout, OnLine onLine) {
    MarkerMap map;
    std::unordered_map<std::string, long> lineOfId;
    LineReader reader(path);
    std::string_view line;
    while (reader.next(line)) {
        std::vector<std::string_view> fields = splitWhitespace(line);
        // Runs before blank lines are skipped, so a line without fields is checked for carriage
        // returns too.
        requirePlainLine(line, fields, reader);
        if (fields.empty()) continue;
        if (fields.size() < minimum) {
            throw new FileFormatException(path, reader.lineNumber(),
                                          "expected " + std::string(layout) + ", found " +
                                              std::to_string(fields.size()) + " field(s)");
        }
        // The count check above lets onLine index the first `minimum` fields freely; fields beyond
        // those it must test for itself.
        Marker marker = onLine(fields, reader);
        // emplace keeps the line of the first occurrence, which the message reports along with the
        // current one.
        auto [first, added] = lineOfId.emplace(marker.id, reader.lineNumber());
        if (!added) {
            throw new FileFormatException(path, reader.lineNumber(),
                                          "marker id '" + marker.id + "' listed twice (lines " +
                                              std::to_string(first->second) + " and " +
                                              std::to_string(reader.lineNumber()) + ")");
        }
        map.markers.push_back(std::move(marker));
    }
    return map;
}

// Maps both file spellings of an unknown allele, 0 and a dot, to the empty string used in memory.
std::string allele(std::string_view field) { return field == "0" || field == "." ? std::string() : std::string(field); }

std::string_view withoutChrPrefix(std::string_view name) {
    // Requires something after the prefix, so a chromosome named just chr keeps its name instead
    // of becoming empty.
    if (name.size() > 3 && (name.substr(0, 3) == "chr" || name.substr(0, 3) == "Chr" || name.substr(0, 3) == "CHR")) {
        return name.substr(3);
    }
    return name;
}

// (0, number, "") for a numbered chromosome, (1, 0, name) for any other.
std::tuple<int, unsigned long long, std::string_view> chromosomeKey(const std::string& name) {
    std::string_view bare = withoutChrPrefix(name);
    unsigned long long number = 0;
    auto [end, error] = std::from_chars(bare.data(), bare.data() + bare.size(), number);
    // The whole name must be digits: chr01 and 1 both give (0, 1, ""), while 1A, X or a number too
    // large to hold are treated as names. The returned view points into `name`, so that string
    // must outlive the key.
    if (error == std::errc() && end == bare.data() + bare.size()) return {0, number, {}};
    return {1, 0, bare};
}

}  // namespace

bool chromosomeBefore(const std::string& left, const std::string& right) {
    // Tuples compare from the left, so numbered chromosomes come before named ones, 2 comes before
    // 10, and names follow character order, MT before X.
    return chromosomeKey(left) < chromosomeKey(right);
}

// Makes a placeholder map that is already in order: a count of 3 gives M1, M2 and M3 on chromosome
// 1 at positions 1, 2 and 3, without alleles.
MarkerMap MarkerMap::numbered(std::size_t count) {
    MarkerMap map;
    map.markers.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        map.markers[k].id = "M" + std::to_string(k + 1);
        map.markers[k].chromosome = "1";
        map.markers[k].position = static_cast<long long>(k + 1);
    }
    return map;
}

// The suffix test is case-sensitive, so a path ending in .BIM is read as the plain text layout.
MarkerMap MarkerMap::read(const std::string& path) {
    auto endsWith = [&](const char* suffix) {
        std::string_view tail(suffix);
        return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(".bim")) return readBim(path);
    if (endsWith(".map")) return readPlinkMap(path);
    return readText(path);
}

MarkerMap MarkerMap::readBim(const std::string& path) {
    // Id and chromosome trade places between file and Marker. The cM field has to be present but
    // is not kept, and fields after the sixth are ignored.
    return readLines(path, 6, "6 fields (chromosome, id, cM, bp, A1, A2)", [](const auto& f, const LineReader& r) {
        return Marker{std::string(f[1]), std::string(f[0]), parsePosition(f[3], r), allele(f[4]), allele(f[5])};
    });
}

MarkerMap MarkerMap::readPlinkMap(const std::string& path) {
    return readLines(path, 4, "4 fields (chromosome, id, cM, bp)", [](const auto& f, const LineReader& r) {
        return Marker{std::string(f[1]), std::string(f[0]), parsePosition(f[3], r), "", ""};
    });
}

MarkerMap MarkerMap::readText(const std::string& path) {
    return readLines(path, 3, "id, chromosome, position and optional alleles", [](const auto& f, const LineReader& r) {
        Marker marker{std::string(f[0]), std::string(f[1]), parsePosition(f[2], r), "", ""};
        // Alleles may come as one field, A/G or A,G, or as two separate fields. With three fields
        // both stay empty, meaning unknown.
        if (f.size() == 4) {
            std::string_view pair = f[3];
            std::size_t slash = pair.find_first_of("/,");
            if (slash == std::string_view::npos) {
                throw new FileFormatException(r.path(), r.lineNumber(),
                                              "alleles '" + std::string(pair) + "' are not written as A/G");
            }
            marker.allele1 = allele(pair.substr(0, slash));
            marker.allele2 = allele(pair.substr(slash + 1));
        } else if (f.size() >= 5) {
            if (f[3].find_first_of("/,") != std::string_view::npos) {  // the writer's "A1/A2" would split it
                throw new FileFormatException(r.path(), r.lineNumber(),
                                              "allele '" + std::string(f[3]) + "' holds a '/' or ','");
            }
            marker.allele1 = allele(f[3]);
            marker.allele2 = allele(f[4]);
        }
        return marker;
    });
}

void MarkerMap::requireUniqueIds(const std::string& source) const {
    // The views point into the markers' own ids, which stay put while this const method runs.
    // Reported marker numbers start at 1.
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(markers.size());
    for (std::size_t i = 0; i < markers.size(); ++i) {
        auto [where, added] = seen.emplace(markers[i].id, i);
        if (!added) {
            throw new FileFormatException(source, 0,
                                          "marker id '" + markers[i].id + "' listed twice (markers " +
                                              std::to_string(where->second + 1) + " and " + std::to_string(i + 1) +
                                              ")");
        }
    }
}

std::vector<std::size_t> MarkerMap::sortOrder() const {
    // Entry i holds the old index of the marker that belongs at new position i, the form permuted
    // expects.
    std::vector<std::size_t> order(markers.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (isSorted()) return order;
    std::vector<std::tuple<int, unsigned long long, std::string_view>> keys;
    keys.reserve(markers.size());
    // Keys are computed once per marker, so names are not parsed again in every comparison. Their
    // views refer to this map's chromosome strings.
    for (const Marker& marker : markers) keys.push_back(chromosomeKey(marker.chromosome));
    // Stable, so markers sharing chromosome and position keep their input order. Markers at 2:500,
    // 1:900 and 1:100 give the order {2, 1, 0}.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (keys[a] != keys[b]) return keys[a] < keys[b];
        return markers[a].position < markers[b].position;
    });
    return order;
}

bool MarkerMap::isSorted() const {
    // Comparing neighbours is enough, since the ordering is transitive; maps of zero or one marker
    // count as sorted. Neighbours spelled 1 and chr1 have equal keys, so neither comes before the
    // other and the answer is false; sortOrder then does a full sort that treats them as one
    // chromosome.
    for (std::size_t i = 1; i < markers.size(); ++i) {
        const Marker& previous = markers[i - 1];
        const Marker& current = markers[i];
        if (previous.chromosome == current.chromosome) {
            if (current.position < previous.position) return false;
        } else if (!chromosomeBefore(previous.chromosome, current.chromosome)) {
            return false;
        }
    }
    return true;
}

MarkerMap MarkerMap::permuted(const std::vector<std::size_t>& order) const {
    MarkerMap result;
    result.markers.reserve(order.size());
    // at() throws std::out_of_range for an index past the end. An order shorter than the map
    // yields a map of just the listed markers.
    for (std::size_t index : order) result.markers.push_back(markers.at(index));
    return result;
}

namespace {

template <class Line>
void writeLines(const std::string& path, const std::vector<Marker>& markers, Line line) {
    OutputFile file(path);
    std::string text;
    for (const Marker& m : markers) {
        line(text, m);
        // Lines are gathered and written in pieces of about 1 MiB, which bounds the buffer without
        // a write per marker.
        if (text.size() > (1u << 20)) {
            file.write(text);
            text.clear();
        }
    }
    file.write(text);
    // Reached only once every line is written; an exception on the way leaves the file
    // uncommitted.
    file.commit();
}

}  // namespace

void MarkerMap::writeBim(const std::string& path) const {
    writeLines(path, markers, [](std::string& text, const Marker& m) {
        // The cM column is written as 0 because Marker has no such value. Empty alleles also
        // become 0, which readBim turns back into empty strings.
        text += m.chromosome + '\t' + m.id + "\t0\t" + std::to_string(m.position) + '\t' +
                (m.allele1.empty() ? "0" : m.allele1) + '\t' + (m.allele2.empty() ? "0" : m.allele2) + '\n';
    });
}

void MarkerMap::writePlinkMap(const std::string& path) const {
    // This layout has no allele columns, so alleles are lost when a map is written and read back
    // this way.
    writeLines(path, markers, [](std::string& text, const Marker& m) {
        text += m.chromosome + ' ' + m.id + " 0 " + std::to_string(m.position) + '\n';
    });
}

void MarkerMap::writeText(const std::string& path) const {
    writeLines(path, markers, [](std::string& text, const Marker& m) {
        text += m.id + ' ' + m.chromosome + ' ' + std::to_string(m.position);
        // The pair is written only when both alleles are known; a marker with one known allele
        // comes back from readText with none.
        if (!m.allele1.empty() && !m.allele2.empty()) text += ' ' + m.allele1 + '/' + m.allele2;
        text += '\n';
    });
}

// Chooses by the same suffixes as read, so a map written to a path is read back in the layout it
// was written in.
void MarkerMap::write(const std::string& path) const {
    auto endsWith = [&](std::string_view tail) {
        return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(".bim")) writeBim(path);
    else if (endsWith(".map")) writePlinkMap(path);
    else writeText(path);
}

}  // namespace quillmarpython
