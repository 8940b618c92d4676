// PyPedigree: a core Pedigree loaded from a pedigree file, with its individuals
// as PyIndividual wrappers in generation order.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nanobind/nanobind.h>

#include "Arguments.h"
#include "CoreErrors.h"
#include "HerdbookBindings.h"

namespace quillmarpython::bindings {

namespace {

// Loads a pedigree file into the core and exposes its individuals through a dict of wrappers keyed
// by id, in generation order. Construction reads and sorts without the GIL, rejects looping
// ancestry, makes the wrappers and then links them. Later calls take the pedigree's turn, run the
// core without the GIL and afterwards bring the Python side up to date: readers re-bind each
// wrapper, and Mendelian checks mirror the links they cut. The dict can be edited from Python, so
// its contents are checked again whenever they are used.
[[noreturn]] void raiseKeyError(nb::handle key) {
    // A one-element tuple, so a tuple key is not taken for the exception's arguments.
    nb::object arguments = nb::make_tuple(key);
    PyErr_SetObject(PyExc_KeyError, arguments.ptr());
    throw nb::python_error();
}

// Ids come from a file and need not be UTF-8. With backslashreplace a byte such as 0xFF appears as
// \xff in the message, instead of a decoding error hiding the KeyError.
[[noreturn]] void raiseKeyError(const std::string& message) {
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (!text.is_valid()) throw nb::python_error();
    raiseKeyError(text);
}

// A null result means either a missing key or a failing __hash__ or __eq__, and only the pending
// error tells them apart. The dict's reference is borrowed, so a new one is taken before
// returning.
nb::object lookup(nb::handle dict, nb::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        raiseKeyError(key);
    }
    return nb::borrow(value);
}

// Returns its own reference, so the dict stays alive if other code replaces the attribute
// meanwhile. The caller picks the error type: getItem asks for TypeError and readThenRefresh for
// AttributeError.
nb::object individualsDict(const PyPedigree& self, PyObject* errorType) {
    if (self.individuals.is_none()) raise(errorType, "PyPedigree.individuals is None, not a dict");
    return self.individuals;
}

// The wrapper stored under `key`; TypeError naming the key when it is not a bound PyIndividual.
PyIndividual& wrapperUnder(nb::handle key, nb::handle value) {
    // The order of the tests matters: the C++ value may be read only once the type is right and
    // the instance has been constructed.
    bool wrapper = nb::isinstance<PyIndividual>(value) && nb::inst_ready(value) &&
                   nb::inst_ptr<PyIndividual>(value)->pointer;
    if (!wrapper) {
        raise(PyExc_TypeError, std::string("PyPedigree.individuals[") + nb::repr(key).c_str() +
                                   "] must be a PyIndividual bound to an individual, not " +
                                   (nb::isinstance<PyIndividual>(value) ? "an unbound PyIndividual" : typeName(value)));
    }
    return *nb::inst_ptr<PyIndividual>(value);
}

// A list of (key, value) pairs: Python code run later cannot change what is walked.
nb::list itemsOf(nb::handle dict) {
    PyObject* items = PyDict_Items(dict.ptr());
    if (items == nullptr) throw nb::python_error();
    return nb::steal<nb::list>(items);
}

// Both helpers return borrowed handles, good only as long as the pair, and so the list from
// itemsOf, is alive.
nb::handle keyOf(nb::handle item) { return PyTuple_GET_ITEM(item.ptr(), 0); }
nb::handle valueOf(nb::handle item) { return PyTuple_GET_ITEM(item.ptr(), 1); }

// The links found for one wrapper, held as owned references until all lookups have succeeded. The
// wrapper pointer is plain; the items list keeps that object alive.
struct Links {
    PyIndividual* wrapper;
    nb::object sire;
    nb::object dam;
    nb::object offsprings;
};

// Mirrors the core's parent and offspring links as Python attributes. Every
// lookup is made before any attribute changes, so a failure changes nothing.
void fixRelationshipPointers(nb::handle individuals) {
    nb::list items = itemsOf(individuals);
    std::vector<Links> links;
    links.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())));
    for (nb::handle item : items) {
        PyIndividual& wrapper = wrapperUnder(keyOf(item), valueOf(item));
        const Individual& individual = *wrapper.pointer;
        nb::list offsprings;
        for (const Individual* offspring : individual.offsprings) {
            // Relatives are found by id in the dict, so an id removed from it raises KeyError
            // here, while no attribute has been changed yet.
            offsprings.append(lookup(individuals, decodeUtf8(offspring->id)));
        }
        links.push_back({&wrapper, lookup(individuals, decodeUtf8(individual.sireId)),
                         lookup(individuals, decodeUtf8(individual.damId)), std::move(offsprings)});
    }
    // Only moves are left, with no lookups or decoding that could stop half way through the
    // pedigree.
    for (Links& link : links) {
        link.wrapper->sire = std::move(link.sire);
        link.wrapper->dam = std::move(link.dam);
        link.wrapper->offsprings = std::move(link.offsprings);
    }
}

// The length is passed explicitly so that a null byte inside the path survives the copy and can be
// found by checkedPath.
std::string bytesOf(nb::handle encoded) {
    if (PyBytes_Check(encoded.ptr())) {
        return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    }
    if (PyByteArray_Check(encoded.ptr())) {
        return std::string(PyByteArray_AS_STRING(encoded.ptr()),
                           static_cast<std::size_t>(PyByteArray_GET_SIZE(encoded.ptr())));
    }
    raise(PyExc_TypeError, "path.encode('utf-8') must return bytes or bytearray, not " + typeName(encoded));
}

// File functions taking C strings would stop at the null byte and open another name: "a\0b" would
// open "a".
std::string checkedPath(std::string path) {
    if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte in path");
    return path;
}

// A str in the file system encoding, as open() takes it: a name with a byte that
// is not UTF-8 arrives from the command line as a surrogate escape and goes back
// to that byte.
std::string fileSystemPath(nb::handle path) {
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    return checkedPath(bytesOf(encoded));
}

// Only an exact str uses the file system encoding. Anything else, a str subclass included, is
// asked for its own encode method, and an object without one raises AttributeError.
std::string encodedPath(nb::handle path) {
    if (PyUnicode_CheckExact(path.ptr())) return fileSystemPath(path);
    return checkedPath(bytesOf(path.attr("encode")("utf-8")));
}

// Walks from the first individual left out of the generation order up through
// parents that were left out too until one repeats: that stretch is a loop.
std::string describeLoop(const Pedigree& pedigree, const std::vector<std::string>& unplaced) {
    // The list must not be empty, since the walk starts at its front. Take C with sire A, A with
    // sire B and B with sire A, listed as C, A, B: the path grows to C, A, B, then A repeats at
    // position 1. The message names "A has parent B, B has parent A" and leaves out C, which only
    // leads into the loop.
    std::set<std::string> left(unplaced.begin(), unplaced.end());
    std::vector<std::string> path;
    std::map<std::string, std::size_t> position;
    std::string current = unplaced.front();
    bool looped = false;
    while (!looped) {
        position[current] = path.size();
        path.push_back(current);
        const Individual& individual = *pedigree.individuals.at(current);
        // The sire is followed first and the dam only when the sire was placed; one unplaced
        // parent is enough to go on. Each round adds a new id to the path, so the walk ends.
        if (left.count(individual.sireId) != 0) {
            current = individual.sireId;
        } else if (left.count(individual.damId) != 0) {
            current = individual.damId;
        } else {
            break;
        }
        looped = position.count(current) != 0;
    }
    std::string message;
    if (looped) {
        message = "ancestry loops back on itself:";
        for (std::size_t i = position[current]; i < path.size(); ++i) {
            // The last entry of the path has no successor; its parent is the repeated id, which
            // closes the loop.
            const std::string& parent = i + 1 < path.size() ? path[i + 1] : current;
            message += std::string(i == position[current] ? " " : ", ") + path[i] + " has parent " + parent;
        }
        message += "; ";
    }
    message += std::to_string(unplaced.size()) + " individual(s) cannot be placed in the generation order:";
    // Keeps the message readable for large files: with 21 unplaced individuals, 20 ids are listed
    // and followed by dots.
    constexpr std::size_t listed = 20;
    for (std::size_t i = 0; i < unplaced.size() && i < listed; ++i) message += " " + unplaced[i];
    if (unplaced.size() > listed) message += " ...";
    return message;
}

// Has to run before wrappers are made, because construct walks only the sorted individuals and
// linkNewWrappers expects to find every relative among them.
void rejectUnplaced(const Pedigree& pedigree) {
    std::vector<std::string> unplaced = pedigree.unplacedIndividuals();
    if (!unplaced.empty()) raiseKeyError(describeLoop(pedigree, unplaced));
}

// Making thousands of wrappers would start the cycle collector again and again over
// objects that are all alive; it is paused while a pedigree is built.
class CollectorPause {
public:
    // PyGC_Disable returns whether the collector was on, so a program that had switched it off
    // itself finds it still off afterwards. The destructor restores the state on exceptions too.
    // Both calls need the GIL.
    CollectorPause() : wasEnabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (wasEnabled_) PyGC_Enable();
    }
    // A copy would switch the collector back on when it was destroyed, while the original still
    // meant it to be paused.
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int wasEnabled_;
};

// The id as a str; an id that is not UTF-8 raises UnicodeDecodeError with a note
// naming the pedigree file and the record, so the user can find the line.
nb::str identifierOf(const Individual& individual, const std::string& file) {
    try {
        return decodeUtf8(individual.id);
    } catch (nb::python_error& error) {
        // Errors other than a decoding failure go on unchanged.
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        std::string note = "in pedigree file " + file + ": the identifier on animal line " +
                           std::to_string(individual.recordIndex) + " is not valid UTF-8";
        // The note is added to the live exception object, so rethrowing the same error carries it
        // along.
        error.value().attr("add_note")(decodeUtf8(note));  // the path came from a str, so it is UTF-8
        throw;
    }
}

// What _fixRelationshipPointers gives a freshly built pedigree, found through the
// core links instead of by decoding and looking up every identifier again.
void linkNewWrappers(const Pedigree& pedigree, const std::unordered_map<const Individual*, PyIndividual*>& wrappers,
                     const std::unordered_map<const Individual*, nb::object>& objects) {
    // A missing link falls back to the parent's id, which for an unknown parent leads to the "0"
    // entry, so sire and dam hold a wrapper and not None. The at() calls throw if a relative was
    // never wrapped.
    auto parentObject = [&](const Individual* link, const std::string& parentId) {
        const Individual* parent = link;
        if (parent == nullptr) parent = pedigree.individuals.at(parentId).get();  // founders: the NOPARENT entry
        return objects.at(parent);
    };
    // The map's order does not matter: each wrapper gets only its own links, and offsprings keep
    // the core's order.
    for (const auto& [individual, wrapper] : wrappers) {
        nb::list offsprings;
        for (const Individual* offspring : individual->offsprings) offsprings.append(objects.at(offspring));
        wrapper->sire = parentObject(individual->sire, individual->sireId);
        wrapper->dam = parentObject(individual->dam, individual->damId);
        wrapper->offsprings = std::move(offsprings);
    }
}

// Until the last statement self is raw memory, so an exception at any step leaves no half-built
// pedigree behind. The path is converted first because that needs the GIL.
void construct(PyPedigree* self, nb::handle path) {
    std::string file = encodedPath(path);
    CollectorPause pause;
    // Reading and sorting touch only core objects, so other Python threads can run meanwhile. The
    // captured file name is a C++ string for the same reason.
    auto pedigree = releasedCoreCall([&] {
        auto loaded = std::make_shared<Pedigree>(file);
        loaded->sortPedigree();
        return loaded;
    });
    rejectUnplaced(*pedigree);
    nb::dict individuals;
    nb::list founders;
    std::unordered_map<const Individual*, PyIndividual*> wrappers;
    std::unordered_map<const Individual*, nb::object> objects;
    wrappers.reserve(pedigree->sortedIndividuals.size());
    objects.reserve(pedigree->sortedIndividuals.size());
    // One lock is shared by the pedigree and its wrappers, so calls through any of them exclude
    // each other. It is recursive because a method holding it may call releasedPedigreeCall, which
    // takes it again on the same thread.
    auto turn = std::make_shared<std::recursive_mutex>();
    for (Individual* placed : pedigree->sortedIndividuals) {
        // Each wrapper co-owns the whole core pedigree: the core's parent and offspring
        // links are plain pointers, so a wrapper that outlives this object must keep its
        // relatives alive even when Python no longer holds their wrappers.
        std::shared_ptr<Individual> shared(pedigree, placed);
        nb::object wrapper = newIndividualWrapper(shared);
        // Insertion follows the sorted order, and a Python dict keeps it, which gives users
        // generation order when they iterate.
        individuals[identifierOf(*shared, file)] = wrapper;
        if (shared->founder) founders.append(wrapper);
        // Two maps from the core address: one to the C++ wrapper that is written to, the other to
        // the Python object stored as a link. Links can be set only after this loop, when a
        // wrapper exists for each offspring as well as each parent.
        wrappers.emplace(placed, nb::inst_ptr<PyIndividual>(wrapper));
        wrappers.at(placed)->pedigreeTurn = turn;
        objects.emplace(placed, std::move(wrapper));
    }
    linkNewWrappers(*pedigree, wrappers, objects);
    new (self) PyPedigree{std::move(individuals), std::move(pedigree), std::move(founders), std::move(turn)};
}

nb::object getItem(const PyPedigree& self, nb::handle item) {
    if (PyList_Check(item.ptr())) {
        // The list is copied because str() of an element may run Python code that changes the
        // original. Nested lists recurse and give nested lists.
        PyObject* snapshot = PySequence_List(item.ptr());
        if (snapshot == nullptr) throw nb::python_error();
        nb::list found;
        for (nb::handle element : nb::steal<nb::list>(snapshot)) found.append(getItem(self, element));
        return found;
    }
    if (PySlice_Check(item.ptr())) {
        raise(PyExc_TypeError, "PyPedigree does not support slices: look individuals up by id or by a list of ids");
    }
    nb::object individuals = individualsDict(self, PyExc_TypeError);
    // A str, subclasses included, is used as the key directly and is not passed through str().
    if (PyUnicode_Check(item.ptr())) return lookup(individuals, item);
    try {
        return lookup(individuals, nb::str(item));
    } catch (nb::python_error& error) {
        // Only a ValueError from the conversion is turned into TypeError. A missing id raises
        // KeyError, which is no ValueError and so reaches the caller as it is.
        if (!error.matches(PyExc_ValueError)) throw;
        raise(PyExc_TypeError, std::string("Wrong type given for getter:") + nb::str(item.type()).c_str());
    }
}

// Runs a long core call on the pedigree with the GIL released: other threads go on
// with Python and with other pedigrees, while calls on this one wait their turn.
template <class Call>
decltype(auto) releasedPedigreeCall(PyPedigree& self, Call&& call) {
    // Taken before the core call and held until it has returned, so two threads never change the
    // same core pedigree at once through this helper.
    PedigreeTurn turn(self.turn);
    return releasedCoreCall(std::forward<Call>(call));
}

// A str path, exactly, as the file methods take it.
std::string filePath(nb::handle file) {
    // Stricter than the constructor: a str subclass or a path object is refused.
    if (!PyUnicode_CheckExact(file.ptr())) raiseArgumentType("file", "str", file);
    return fileSystemPath(file);
}

// A phase file appends haplotypes behind those a wrapper already shows; give the
// wrapper's list one new element per appended haplotype so the refresh binds them.
void growToCoreHaplotypes(PyIndividual& wrapper) {
    Py_ssize_t shown = PyList_GET_SIZE(wrapper.haplotypes.ptr());
    // updatePointers fills an empty list by itself, so only lists already in use have to grow.
    if (shown == 0) return;
    auto held = static_cast<Py_ssize_t>(wrapper.pointer->haplotypes.size());
    // With two elements shown and four haplotypes held, unbound wrappers are added for 2 and 3.
    // Without them updatePointers would raise IndexError for a list shorter than the core's.
    for (Py_ssize_t k = shown; k < held; ++k) {
        nb::object element = newHaplotypeWrapper(nullptr);
        if (PyList_Append(wrapper.haplotypes.ptr(), element.ptr()) != 0) throw nb::python_error();
    }
}

// Runs a core reader, then refreshes every wrapper. Everything that could stop
// the refresh is checked before the file is read, so a failure leaves the
// pedigree as it was.
template <class Read>
void readThenRefresh(PyPedigree& self, Read&& read, bool growHaplotypeLists = false) {
    PedigreeTurn turn(self.turn);  // no other call sees the wrappers behind the core
    // The pairs are a snapshot that also keeps each wrapper alive, so both loops visit the same
    // individuals even if the dict changes during the read.
    nb::list items = itemsOf(individualsDict(self, PyExc_AttributeError));
    for (nb::handle item : items) {
        PyIndividual& wrapper = wrapperUnder(keyOf(item), valueOf(item));
        // None is caught here as well; after the read it would stop updatePointers with part of
        // the wrappers refreshed.
        if (!PyList_Check(wrapper.haplotypes.ptr())) {
            raise(PyExc_TypeError, std::string("PyPedigree.individuals[") + nb::repr(keyOf(item)).c_str() +
                                       "].haplotypes must be a list, not " + typeName(wrapper.haplotypes));
        }
    }
    // The turn is already held by this thread and is taken a second time inside.
    releasedPedigreeCall(self, read);
    for (nb::handle item : items) {
        // Checked again because other Python threads could run while the file was read.
        PyIndividual& wrapper = wrapperUnder(keyOf(item), valueOf(item));
        // Growing has to come before updatePointers, which binds the added elements.
        if (growHaplotypeLists) growToCoreHaplotypes(wrapper);
        updatePointers(wrapper);
    }
}

void addGenotypesFromFile(PyPedigree& self, nb::handle file, nb::handle initAll, bool strict) {
    std::string path = filePath(file);
    // Truth testing may run Python code and raise, so it is done before the read. The lambda then
    // uses only C++ values, as it runs without the GIL.
    int initialiseAll = PyObject_IsTrue(initAll.ptr());
    if (initialiseAll < 0) throw nb::python_error();
    readThenRefresh(self, [&] {
        self.pointer->addGenotypeInfoFromFile(path, initialiseAll != 0, strict);
        self.markers.reset();  // a text file names no markers
    });
}

void addGenotypeColumnsFromFile(PyPedigree& self, nb::handle file, nb::handle first, nb::handle end,
                                nb::handle initAll, bool last) {
    std::string path = filePath(file);
    const int firstColumn = toCInt(first, "first");
    const int endColumn = toCInt(end, "end");
    // Tested while still signed: converted to std::size_t, -1 would become a huge column number.
    if (firstColumn < 0 || endColumn < 0) raise(PyExc_ValueError, "genotype columns must not be negative");
    int initialiseAll = PyObject_IsTrue(initAll.ptr());
    if (initialiseAll < 0) throw nb::python_error();
    readThenRefresh(self, [&] {
        self.pointer->addGenotypeColumnsFromFile(path, initialiseAll != 0, static_cast<std::size_t>(firstColumn),
                                                 static_cast<std::size_t>(endColumn), last);
        self.markers.reset();
    });
}

void addPhaseInfoFromFile(PyPedigree& self, nb::handle file) {
    std::string path = filePath(file);
    // The final argument lets the wrappers' lists grow, which the genotype readers leave switched
    // off.
    readThenRefresh(self, [&] { self.pointer->addPhaseInfoFromFile(path); }, true);
}

// Python attributes follow the links the check cut: the offspring loses its
// sire or dam wrapper and the parent's offsprings list is rebuilt from the core.
void mirrorCutLinks(const PyPedigree& self, const MendelianSummary& summary) {
    nb::object individuals = individualsDict(self, PyExc_TypeError);
    // A missing id or a foreign object gives a null pointer instead of an error: the core has
    // already cut its links, and an edited dict must not stop the rest from being mirrored. The
    // returned pointer is not owned; the dict keeps the wrapper alive.
    auto wrapperOf = [&](const std::string& id) -> PyIndividual* {
        PyObject* value = PyDict_GetItemWithError(individuals.ptr(), decodeUtf8(id).ptr());
        if (value == nullptr) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nullptr;
        }
        return nb::isinstance<PyIndividual>(value) ? nb::inst_ptr<PyIndividual>(value) : nullptr;
    };
    auto rebuildOffsprings = [&](PyIndividual* parent) {
        if (parent == nullptr || !parent->pointer) return;
        nb::list offsprings;
        // Reads the core list after the cut, so the unlinked offspring is no longer in it.
        // Offspring that Python code removed from the dict are skipped.
        for (const Individual* offspring : parent->pointer->offsprings) {
            PyObject* value = PyDict_GetItemWithError(individuals.ptr(), decodeUtf8(offspring->id).ptr());
            if (value != nullptr) offsprings.append(nb::borrow(value));
            else if (PyErr_Occurred()) throw nb::python_error();
        }
        parent->offsprings = std::move(offsprings);
    };
    for (const MendelianOffspringResult& result : summary.offspring) {
        PyIndividual* offspring = wrapperOf(result.id);
        if (result.sireUnlinked) {
            // A cut link becomes None, unlike a parent unknown from the start, which shows as the
            // "0" wrapper.
            if (offspring != nullptr) offspring->sire = nb::none();
            rebuildOffsprings(wrapperOf(result.sireId));
        }
        if (result.damUnlinked) {
            if (offspring != nullptr) offspring->dam = nb::none();
            rebuildOffsprings(wrapperOf(result.damId));
        }
    }
}

// Declared ahead because both callers of the core check build their result with it, and the first
// one comes before its definition.
nb::object summaryObject(const PyPedigree& self, const MendelianSummary& summary, double threshold);

nb::object findMendelianInconsistencies(PyPedigree& self, nb::handle threshold) {
    // Held until the summary is built, so no other call that takes the turn can see links cut in
    // the core but not yet in Python.
    PedigreeTurn turn(self.turn);
    double value = PyFloat_AsDouble(threshold.ptr());
    // A threshold of -1.0 is a legal float; only a pending exception makes it a failed conversion.
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // The core compares with a float while the summary reports the double as given: 0.1 reaches
    // the core as about 0.1000000015 but is recorded as 0.1.
    MendelianSummary summary = releasedPedigreeCall(
        self, [&] { return self.pointer->findMendelianInconsistencies(static_cast<float>(value)); });
    return summaryObject(self, summary, value);
}

// The Python MendelianSummary of a check, after mirroring the links it cut.
nb::object summaryObject(const PyPedigree& self, const MendelianSummary& summary, double threshold) {
    // Comes first so that the wrappers match the core even if building the Python summary fails.
    mirrorCutLinks(self, summary);

    nb::module_ mendel = nb::module_::import_("quillmarpython.mendel");
    nb::object check = mendel.attr("OffspringCheck");
    nb::list offspring;
    for (const MendelianOffspringResult& r : summary.offspring) {
        // The arguments are positional, so their order has to agree with the fields of
        // OffspringCheck.
        offspring.append(check(decodeUtf8(r.id), decodeUtf8(r.sireId), decodeUtf8(r.damId), r.paternalInconsistent,
                               r.maternalInconsistent, r.sireUnlinked, r.damUnlinked));
    }
    nb::dict parents;
    for (const auto& [id, individual] : self.pointer->individuals) {
        // Individuals with a count of zero are left out, so an absent id means no inconsistency
        // was counted.
        if (individual->inconsistencyCount != 0) parents[decodeUtf8(id)] = individual->inconsistencyCount;
    }
    return mendel.attr("MendelianSummary")(threshold, offspring, parents, summary.lociSetMissing);
}

// (id, sire, dam, paternal, maternal, sire linked, dam linked, loci) per offspring.
nb::list countMendelianInconsistencies(PyPedigree& self) {
    // The counts are the core's own copies of ids and numbers, so the rows can be built after the
    // turn has been given back. Nothing is cut, so no wrapper needs a refresh.
    const std::vector<MendelianOffspringResult> counts =
        releasedPedigreeCall(self, [&] { return self.pointer->countMendelianInconsistencies(); });
    nb::list rows;
    for (const MendelianOffspringResult& r : counts) {
        rows.append(nb::make_tuple(decodeUtf8(r.id), decodeUtf8(r.sireId), decodeUtf8(r.damId), r.paternalInconsistent,
                                   r.maternalInconsistent, r.sireLinked, r.damLinked, r.loci));
    }
    return rows;
}

nb::object applyMendelianCuts(PyPedigree& self, nb::handle cuts, nb::handle threshold) {
    PedigreeTurn turn(self.turn);
    double value = PyFloat_AsDouble(threshold.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    std::vector<MendelianCut> decided;
    // Accepts any iterable; a list or tuple is used as it is, and others are collected into a new
    // list. Something that cannot be iterated raises TypeError with this text.
    nb::object sequence = nb::steal(PySequence_Fast(cuts.ptr(), "cuts must be a sequence of (sire, dam) pairs"));
    if (!sequence.is_valid()) throw nb::python_error();
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence.ptr());
    decided.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        nb::handle pair = PySequence_Fast_GET_ITEM(sequence.ptr(), i);
        // Each pair must be a tuple of exactly two; a list such as [True, False] is refused.
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
            raise(PyExc_TypeError, "cuts must be a sequence of (sire, dam) pairs");
        }
        // Any truth value will do, so (1, 0) means cut the sire and keep the dam. All pairs are
        // converted before the core call, so a bad one changes nothing.
        const int sire = PyObject_IsTrue(PyTuple_GET_ITEM(pair.ptr(), 0));
        const int dam = PyObject_IsTrue(PyTuple_GET_ITEM(pair.ptr(), 1));
        if (sire < 0 || dam < 0) throw nb::python_error();
        decided.push_back({sire != 0, dam != 0});
    }
    MendelianSummary summary = releasedPedigreeCall(self, [&] { return self.pointer->applyMendelianCuts(decided); });
    return summaryObject(self, summary, value);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    // The value is constructed only at the end of construct, so the collector may meet the object
    // earlier, when there are no members to read.
    if (!nb::inst_ready(self)) return 0;
    const PyPedigree* pedigree = nb::inst_ptr<PyPedigree>(self);
    Py_VISIT(pedigree->individuals.ptr());
    Py_VISIT(pedigree->founders.ptr());
    return 0;
}

// None replaces the containers, which individualsDict then reports as an error if the object is
// still used.
int clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    PyPedigree* pedigree = nb::inst_ptr<PyPedigree>(self);
    pedigree->individuals = nb::none();
    pedigree->founders = nb::none();
    return 0;
}

PyType_Slot pedigreeSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {0, nullptr},
};

}  // namespace

nb::object bindPedigree(nb::module_& module) {
    nb::class_<PyPedigree> cls(
        module, "PyPedigree", nb::type_slots(pedigreeSlots),
        "The individuals of a pedigree file, in generation order.\n\n"
        "PyPedigree(path) reads the file (\"id sire dam\" per line, 0 for an unknown parent),\n"
        "adds placeholder parents and wraps each individual in a PyIndividual: `individuals`\n"
        "maps ids to wrappers (the \"0\" placeholder first), `founders` lists the wrappers of\n"
        "individuals without known parents. A missing file raises FileNotFoundError, a\n"
        "malformed line ValueError, and ancestry that loops back on itself KeyError.");
    cls.def("__init__", &construct, nb::arg("path").none());
    // An exact dict is asked for because lookups go through the PyDict functions directly, which
    // bypass any __getitem__ of a subclass.
    defObjectAttribute(cls, "individuals", &PyPedigree::individuals, &isExactDict, "dict",
                       "Dict from id to PyIndividual, in generation order.");
    defObjectAttribute(cls, "founders", &PyPedigree::founders, &isExactList, "list",
                       "Wrappers of the individuals without known parents, in generation order.");
    cls.def(
        "_fixRelationshipPointers",
        [](const PyPedigree& self) {
            PedigreeTurn turn(self.turn);
            fixRelationshipPointers(individualsDict(self, PyExc_TypeError));
        },
        "Sets sire, dam and offsprings of every wrapper from the core links.");
    cls.def("__getitem__", &getItem, nb::arg("item").none(),
            "The wrapper under id `item`; a list of ids gives a list of wrappers; any other key\n"
            "is looked up as str(item), so 12 finds the id \"12\".");
    cls.def("addGenotypesFromFile", &addGenotypesFromFile, nb::arg("file").none(), nb::arg("initAll").none() = false,
            nb::kw_only(), nb::arg("strict") = false,
            "Reads a genotype file (\"id code code ...\" per line) into the individuals; with\n"
            "initAll every other individual gets an all-missing genotype and two all-missing\n"
            "haplotypes. Then refreshes every wrapper with updatePointers. Codes are read by their\n"
            "leading integer (\"1.5\" is 1); strict=True raises ValueError, naming the line, for a\n"
            "code that is not a whole integer, a line whose number of codes differs from the first\n"
            "line's, an id on two lines, and a file without any code.");
    cls.def("addPhaseInfoFromFile", &addPhaseInfoFromFile, nb::arg("file").none(),
            "Reads a phase file (\"id allele allele ...\" per line, two lines per individual, the\n"
            "haplotype from the sire first): every line for a known id appends one haplotype.\n"
            "Read it before genotypes with initAll to get the haplotypes at positions 0 and 1.\n"
            "Then refreshes every wrapper with updatePointers.");
    cls.def(
        "writeOutPhase", [](PyPedigree& self, nb::handle file, bool unknownParent) {
            // The path is converted before the GIL is given up. Writing changes no core object, so
            // no refresh follows.
            std::string path = filePath(file);
            releasedPedigreeCall(self, [&] { self.pointer->writeOutPhase(path, unknownParent); });
        },
        nb::arg("file").none(), nb::kw_only(), nb::arg("unknownParent") = true,
        "Writes haplotypes 0 and 1 of every individual to a phase file, replacing a regular file\n"
        "atomically (a device or FIFO is written through). ValueError, before anything is\n"
        "written, when an individual holds fewer than two. unknownParent=False leaves out the\n"
        "\"0\" entry.");
    cls.def(
        "writeOutGenotypes", [](PyPedigree& self, nb::handle file, bool unknownParent) {
            std::string path = filePath(file);
            releasedPedigreeCall(self, [&] { self.pointer->writeOutGenotypes(path, unknownParent); });
        },
        nb::arg("file").none(), nb::kw_only(), nb::arg("unknownParent") = true,
        "Writes the genotype of every individual that holds one to a genotype file, replacing a\n"
        "regular file atomically (a device or FIFO is written through). unknownParent=False\n"
        "leaves out the \"0\" entry.");
    cls.def("findMendelianInconsistencies", &findMendelianInconsistencies, nb::arg("threshold"),
            "Checks every offspring against its parents, cuts the link to a parent inconsistent at\n"
            "more than `threshold` of the offspring's loci, and sets the remaining inconsistent loci\n"
            "missing in the offspring and the parent more often to blame. Returns a\n"
            "quillmarpython.mendel.MendelianSummary.");
    cls.def("addGenotypeColumnsFromFile", &addGenotypeColumnsFromFile, nb::arg("file").none(), nb::arg("first"),
            nb::arg("end"), nb::arg("initAll").none() = false, nb::arg("last") = false,
            "As addGenotypesFromFile, keeping only the codes of columns first to end - 1 (counted\n"
            "from 0 after the id): one part of the genome in the memory of that part. The codes\n"
            "before `first` are passed over unread and each line is left after `end`. ValueError\n"
            "when a line read has fewer codes than `end`, when `end` < `first`, and, with\n"
            "last=True (`end` is the last marker), when a line has more codes.");
    cls.def("countMendelianInconsistencies", &countMendelianInconsistencies,
            "The counts of findMendelianInconsistencies without changing anything: a list of\n"
            "(id, sire, dam, paternal, maternal, sire_linked, dam_linked, loci) per offspring in\n"
            "generation order. Summed over the parts of a genome they decide the links to cut.");
    cls.def("applyMendelianCuts", &applyMendelianCuts, nb::arg("cuts"), nb::arg("threshold"),
            "findMendelianInconsistencies with the cuts given: `cuts` holds a (cut_sire, cut_dam)\n"
            "pair per offspring of countMendelianInconsistencies, in its order. Returns the\n"
            "MendelianSummary of this pedigree's loci (`threshold` is only recorded in it).");
    // Returns the list itself and not a copy, so changes made to it show in the founders
    // attribute.
    cls.def(
        "getFounders", [](const PyPedigree& self) { return self.founders; }, "The founders attribute.");
    forbidPickling(cls);
    return cls;
}

}  // namespace quillmarpython::bindings
