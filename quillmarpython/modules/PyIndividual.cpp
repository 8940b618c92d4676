// PyIndividual: the Python face of one core Individual.
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "Arguments.h"
#include "CoreErrors.h"
#include "HerdbookBindings.h"
#include "phasebank.h"

namespace quillmarpython::bindings {

namespace {

// Wraps one core Individual for Python: attributes hold Python objects, while the methods read or
// change the core record through a shared pointer. Methods that touch the core first take the
// pedigree's turn, then reach the record through boundIndividual, which refuses an unbound
// wrapper. The genotype and haplotypes attributes are filled on demand or by updatePointers, which
// binds them to the core's current objects, so it has to run again after the core replaces any of
// these. Parents and offspring refer to each other, so the type takes part in cyclic garbage
// collection.
constexpr const char* unboundMessage = "PyIndividual is not bound to an individual";

// The `haplotypes` attribute, which the methods need as a list; held by the
// caller, since Python code run meanwhile may replace the attribute.
nb::object haplotypeList(const PyIndividual& self) {
    if (self.haplotypes.is_none()) raise(PyExc_TypeError, "PyIndividual.haplotypes is None, not a list");
    return self.haplotypes;
}

// The size is tested first because PyList_GET_ITEM does no bounds check. The returned reference
// points into an element the list owns, so the list has to stay alive and keep that element while
// it is used.
PyHaplotype& haplotypeAt(nb::handle list, std::size_t k) {
    std::string argument = "haplotypes[" + std::to_string(k) + "]";
    if (static_cast<Py_ssize_t>(k) >= PyList_GET_SIZE(list.ptr())) {
        raise(PyExc_IndexError, "PyIndividual." + argument + " does not exist");
    }
    return requireInstance<PyHaplotype>(PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k)), argument.c_str(),
                                        "PyHaplotype");
}

// A __bool__ or __len__ written in Python can raise; that shows as -1 and must not be taken for
// true.
bool isTrue(nb::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth != 0;
}

// The core is reached only when the attribute tests false, so an unbound wrapper that was given a
// true genotype returns it, and one without raises RuntimeError.
nb::object getGenotype(PyIndividual& self) {
    PedigreeTurn turn(self.pedigreeTurn);
    if (!isTrue(self.genotype)) self.genotype = newGenotypeWrapper(boundIndividual(self).genotype);
    return self.genotype;
}

// Reads the core record and not the genotype attribute, so assigning another wrapper to the
// attribute does not change the result.
int getGenotypeSize(const PyIndividual& self) {
    PedigreeTurn turn(self.pedigreeTurn);
    const Individual& individual = boundIndividual(self);
    return individual.genotype ? individual.genotype->getLength() : 0;
}

// The core is consulted only to fill an empty list; afterwards the list alone decides. Negative
// indexes count from the end: with two elements, -1 gives element 1, and 2 raises IndexError.
nb::object getHaplotype(PyIndividual& self, nb::handle i) {
    PedigreeTurn turn(self.pedigreeTurn);
    int index = toCInt(i, "i");
    nb::object list = haplotypeList(self);
    if (PyList_GET_SIZE(list.ptr()) == 0) {
        for (const auto& haplotype : boundIndividual(self).haplotypes) {
            // PyList_Append takes its own reference, so the temporary wrapper can be dropped at
            // the end of the statement.
            if (PyList_Append(list.ptr(), newHaplotypeWrapper(haplotype).ptr()) != 0) throw nb::python_error();
        }
    }
    PyObject* item = PySequence_GetItem(list.ptr(), index);
    if (item == nullptr) throw nb::python_error();
    return nb::steal(item);
}

// Checks the haplotypes list against the core's haplotypes before anything is re-bound.
void checkHaplotypeList(nb::handle list, std::size_t coreCount) {
    auto size = static_cast<std::size_t>(PyList_GET_SIZE(list.ptr()));
    // An empty list passes because updatePointers fills it with one wrapper per core haplotype.
    if (size == 0) return;
    if (size < coreCount) {
        raise(PyExc_IndexError, "PyIndividual.haplotypes holds " + std::to_string(size) +
                                    " wrappers, fewer than the individual's " + std::to_string(coreCount) +
                                    " haplotypes");
    }
    // Called for its checks alone; the references are dropped. Elements past coreCount are not
    // looked at.
    for (std::size_t k = 0; k < coreCount; ++k) haplotypeAt(list, k);
}

// Keeps the Python list and the core vector in step by testing everything before either changes.
// With two wrappers and two core haplotypes, position 2 returns quietly at the list test, while -1
// passes that test and raises IndexError at the next one.
void setHaplotype(PyIndividual& self, nb::handle pos, nb::handle haplotype) {
    PedigreeTurn turn(self.pedigreeTurn);
    int position = toCInt(pos, "pos");
    PyHaplotype& wrapper = requireInstance<PyHaplotype>(haplotype, "haplotype", "PyHaplotype");
    nb::object list = haplotypeList(self);
    if (position >= PyList_GET_SIZE(list.ptr())) return;
    Individual& individual = boundIndividual(self);
    if (position < 0 || static_cast<std::size_t>(position) >= individual.haplotypes.size()) {
        raise(PyExc_IndexError, "haplotype position " + std::to_string(position) + " is outside the individual's " +
                                    std::to_string(individual.haplotypes.size()) + " haplotypes");
    }
    // An empty pointer would otherwise be stored in the core's vector, where the core expects a
    // haplotype.
    if (!wrapper.pointer) raise(PyExc_ValueError, "Argument 'haplotype' is not bound to a haplotype");
    // PyList_SetItem takes over a reference, hence the inc_ref. It comes before the core
    // assignment because it can fail, and a failure then leaves the core untouched.
    if (PyList_SetItem(list.ptr(), position, haplotype.inc_ref().ptr()) != 0) throw nb::python_error();
    individual.haplotypes[static_cast<std::size_t>(position)] = wrapper.pointer;
}

// Tests the pointer itself instead of calling boundIndividual, so that str() of an unbound wrapper
// gives TypeError and not RuntimeError.
nb::str toString(const PyIndividual& self) {
    PedigreeTurn turn(self.pedigreeTurn);
    if (!self.pointer) raise(PyExc_TypeError, std::string("str() of an unbound PyIndividual: ") + unboundMessage);
    return decodeUtf8(self.pointer->toString());
}

// The heuristic is a template argument, so each one becomes a plain function that can be passed
// straight to def. The turn is held for the whole call, because the heuristics change the shared
// record in place.
template <void (Individual::*heuristic)()>
void runHeuristic(PyIndividual& self) {
    PedigreeTurn turn(self.pedigreeTurn);
    Individual& individual = boundIndividual(self);
    convertingCall([&] { (individual.*heuristic)(); });
}

// The unbound case is answered here with a bare NotImplementedError, before runHeuristic could
// raise its RuntimeError.
void randomlyPhasedMidPoint(PyIndividual& self) {
    if (!self.pointer) {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw nb::python_error();
    }
    runHeuristic<&Individual::randomlyPhasedMidPoint>(self);
}

// Arguments are checked and converted while the GIL is held, since that may run Python code. The
// pedigree's turn stays taken during the walk, so other calls that take it wait although Python
// itself goes on.
void fillInFromLibrary(PyIndividual& self, nb::handle phasebank, nb::handle index) {
    PedigreeTurn turn(self.pedigreeTurn);
    const PyPhasebank& library = requireInstance<PyPhasebank>(phasebank, "phasebank", "PyPhasebank");
    int position = toCInt(index, "index");
    Individual& individual = boundIndividual(self);
    const HaplotypeLibrary* haplotypes = library.pointer.get();
    // The release lives inside the lambda, so an exception leaving the core call gets the GIL back
    // before it reaches convertingCall.
    convertingCall([&] {
        nb::gil_scoped_release release;  // a walk over the whole library
        individual.fillInhaplotypeBasedOnHaplotypeLibrary(haplotypes, position);
    });
}

// Cyclic garbage collection: parents and offspring refer to each other.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    // An object can be seen by the collector after its memory is allocated and before its C++
    // value is constructed; its members must not be read then.
    if (!nb::inst_ready(self)) return 0;
    const PyIndividual* wrapper = nb::inst_ptr<PyIndividual>(self);
    // Each Python reference that can lead back to this wrapper is reported. The id strings are
    // left out because a str refers to no other object.
    Py_VISIT(wrapper->genotype.ptr());
    Py_VISIT(wrapper->offsprings.ptr());
    Py_VISIT(wrapper->sire.ptr());
    Py_VISIT(wrapper->dam.ptr());
    Py_VISIT(wrapper->haplotypes.ptr());
    return 0;
}

// Breaks the cycles by dropping the references. None is put in their place so that the attributes
// remain valid objects if the wrapper is still used, which is why haplotypeList tests for None.
int clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    PyIndividual* wrapper = nb::inst_ptr<PyIndividual>(self);
    wrapper->genotype = nb::none();
    wrapper->offsprings = nb::none();
    wrapper->sire = nb::none();
    wrapper->dam = nb::none();
    wrapper->haplotypes = nb::none();
    return 0;
}

// Without these slots a sire whose offsprings list holds a child, whose sire attribute holds that
// same sire, would never be freed by reference counting. The zero entry ends the table.
PyType_Slot individualSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {0, nullptr},
};

void defineAttributes(nb::class_<PyIndividual>& cls) {
    defObjectAttribute(cls, "genotype", &PyIndividual::genotype, &isInstanceOf<PyGenotype>, "PyGenotype",
                       "The genotype wrapper (set by getGenotype and updatePointers).");
    defObjectAttribute(cls, "offsprings", &PyIndividual::offsprings, &isExactList, "list",
                       "Wrappers of the offspring, in the order the core linked them.");
    defObjectAttribute(cls, "sire", &PyIndividual::sire, &isInstanceOf<PyIndividual>, "PyIndividual",
                       "Wrapper of the sire (the \"0\" wrapper when unknown).");
    defObjectAttribute(cls, "dam", &PyIndividual::dam, &isInstanceOf<PyIndividual>, "PyIndividual",
                       "Wrapper of the dam (the \"0\" wrapper when unknown).");
    defObjectAttribute(cls, "id", &PyIndividual::id, &isExactStr, "str", "Identifier (set by updatePointers).");
    defObjectAttribute(cls, "sireId", &PyIndividual::sireId, &isExactStr, "str",
                       "Identifier of the sire (set by updatePointers).");
    defObjectAttribute(cls, "damId", &PyIndividual::damId, &isExactStr, "str",
                       "Identifier of the dam (set by updatePointers).");
    // An exact list is asked for because the methods here read it with PyList macros, which do not
    // check the type.
    defObjectAttribute(cls, "haplotypes", &PyIndividual::haplotypes, &isExactList, "list",
                       "PyHaplotype wrappers: 0 from the sire, 1 from the dam.");
}

void defineMethods(nb::class_<PyIndividual>& cls) {
    cls.def("getGenotype", &getGenotype,
            "The genotype attribute; when it tests false, first a new PyGenotype bound to the\n"
            "core individual's genotype (unbound when it has none) is stored in it.");
    cls.def("getGenotypeSize", &getGenotypeSize, "Number of loci of the genotype; 0 without one.");
    // The none() marks let None through to the function, so that its own argument checks, and not
    // the overload resolution, produce the error.
    cls.def("getHaplotype", &getHaplotype, nb::arg("i").none(),
            "Element i of haplotypes (list indexing); an empty list is first filled with one\n"
            "PyHaplotype per core haplotype.");
    cls.def(
        "updatePointers",
        [](PyIndividual& self) {
            PedigreeTurn turn(self.pedigreeTurn);
            updatePointers(self);
        },
        "Re-binds genotype and haplotypes to the core individual's current objects and sets\n"
        "id, sireId and damId. sire, dam and offsprings are left alone.");
    cls.def(
        "isFounder",
        [](const PyIndividual& self) {
            PedigreeTurn turn(self.pedigreeTurn);
            return boundIndividual(self).founder;
        },
        "True for an individual without known parents.");
    cls.def(
        "getId",
        [](const PyIndividual& self) {
            PedigreeTurn turn(self.pedigreeTurn);
            return decodeUtf8(boundIndividual(self).id);
        }, "The identifier.");
    cls.def(
        "getSireId",
        [](const PyIndividual& self) {
            PedigreeTurn turn(self.pedigreeTurn);
            return decodeUtf8(boundIndividual(self).sireId);
        },
        "The sire's identifier (\"0\" when unknown).");
    cls.def(
        "getDamId",
        [](const PyIndividual& self) {
            PedigreeTurn turn(self.pedigreeTurn);
            return decodeUtf8(boundIndividual(self).damId);
        },
        "The dam's identifier (\"0\" when unknown).");
    cls.def(
        "getRecordIndex",
        [](const PyIndividual& self) {
            PedigreeTurn turn(self.pedigreeTurn);
            return boundIndividual(self).recordIndex;
        },
        "Position of the individual's line among the pedigree file's lines, from 1; 0 for the\n"
        "\"0\" entry; placeholder parents (named but not listed) come after the last line.");
    cls.def("setHaplotype", &setHaplotype, nb::arg("pos").none(), nb::arg("haplotype").none(),
            "Stores haplotype at position pos of haplotypes and of the core individual, which then\n"
            "share it. Does nothing when pos is not less than len(haplotypes); IndexError when pos\n"
            "is negative or not a position of the core individual's haplotypes.");
    cls.def("__str__", &toString);
}

void defineHeuristics(nb::class_<PyIndividual>& cls) {
    cls.def("indivHomoFillIn", &runHeuristic<&Individual::indivHomoFillIn>,
            "Creates two all-missing haplotypes if there are none, then copies the alleles of the\n"
            "homozygous loci of the genotype into both.");
    cls.def("randomlyPhasedMidPoint", &randomlyPhasedMidPoint,
            "Phases the heterozygous locus nearest the middle: allele 0 on haplotype 0, 1 on haplotype 1.");
    cls.def("indivParentHomozygoticFillIn", &runHeuristic<&Individual::indivParentHomozygoticFillIn>,
            "Fills haplotype 0 (1) where the sire's (dam's) phased genotype is homozygous, then\n"
            "fills the genotype from the phase.");
    cls.def("makeIndividualGenotypeFromPhase", &runHeuristic<&Individual::makeIndividualGenotypeFromPhase>,
            "Fills missing genotype loci from haplotypes 0 and 1.");
    cls.def("makeIndividualPhaseCompliment", &runHeuristic<&Individual::makeIndividualPhaseCompliment>,
            "Fills missing loci of each haplotype with the complement of the other against the genotype.");
    cls.def("fillInhaplotypeBasedOnHaplotypeLibraryIndiv", &fillInFromLibrary, nb::arg("phasebank").none(),
            nb::arg("index").none(),
            "Fills missing loci of haplotype `index` by weighted vote of the library haplotypes\n"
            "that agree with it.");
}

}  // namespace

// The reference does not own the record; it is good only while the wrapper keeps its pointer, so
// callers use it within one call.
Individual& boundIndividual(const PyIndividual& self) {
    if (!self.pointer) raise(PyExc_RuntimeError, unboundMessage);
    return *self.pointer;
}

// Constructed in place rather than through a Python call of the type: a pedigree
// makes one per animal, and the call's argument handling would dominate.
nb::object newIndividualWrapper(std::shared_ptr<Individual> individual) {
    // The handle is looked up once and kept, so the first call has to come after bindIndividual
    // has registered the class.
    static const nb::handle type = nb::type<PyIndividual>();  // the registry lookup hashes the type's name
    nb::object wrapper = nb::inst_alloc(type);
    new (nb::inst_ptr<PyIndividual>(wrapper)) PyIndividual();
    // Marking comes right after construction: from here on the collector may look inside, and the
    // destructor runs when the wrapper is freed, even if setPointer throws.
    nb::inst_mark_ready(wrapper);
    nb::inst_ptr<PyIndividual>(wrapper)->setPointer(std::move(individual));
    return wrapper;
}

// Unlike individuals, these go through a normal Python call of the type and are bound afterwards,
// so a null pointer simply leaves the wrapper unbound.
nb::object newGenotypeWrapper(std::shared_ptr<Genotype> genotype) {
    nb::object wrapper = nb::type<PyGenotype>()();
    nb::inst_ptr<PyGenotype>(wrapper)->setPointer(std::move(genotype));
    return wrapper;
}

nb::object newHaplotypeWrapper(std::shared_ptr<Haplotype> haplotype) {
    nb::object wrapper = nb::type<PyHaplotype>()();
    nb::inst_ptr<PyHaplotype>(wrapper)->setPointer(std::move(haplotype));
    return wrapper;
}

// Works in two stages: the list is checked and the three ids decoded first, so a short list or an
// undecodable id raises before anything is re-bound. The caller must already hold the pedigree's
// turn, as this function does not take it.
void updatePointers(PyIndividual& self) {
    Individual& individual = boundIndividual(self);
    nb::object list = haplotypeList(self);
    checkHaplotypeList(list, individual.haplotypes.size());
    nb::str id = decodeUtf8(individual.id);
    nb::str sireId = decodeUtf8(individual.sireId);
    nb::str damId = decodeUtf8(individual.damId);

    if (!isTrue(self.genotype)) self.genotype = newGenotypeWrapper(nullptr);
    // An individual without a genotype leaves the wrapper's binding as it is.
    if (individual.genotype) {
        requireInstance<PyGenotype>(self.genotype, "genotype", "PyGenotype").setPointer(individual.genotype);
    }
    // Elements are added unbound, so that new and old lists are bound by the one loop below. In a
    // list of three with two core haplotypes, elements 0 and 1 are re-bound and 2 is left alone.
    if (PyList_GET_SIZE(list.ptr()) == 0) {
        for (std::size_t k = 0; k < individual.haplotypes.size(); ++k) {
            if (PyList_Append(list.ptr(), newHaplotypeWrapper(nullptr).ptr()) != 0) throw nb::python_error();
        }
    }
    for (std::size_t k = 0; k < individual.haplotypes.size(); ++k) {
        haplotypeAt(list, k).setPointer(individual.haplotypes[k]);
    }
    // The ids were decoded above, so these moves cannot fail half way.
    self.id = std::move(id);
    self.sireId = std::move(sireId);
    self.damId = std::move(damId);
}

void bindIndividual(nb::module_& module) {
    nb::class_<PyIndividual> cls(module, "PyIndividual", nb::type_slots(individualSlots),
                                 "One animal of a pedigree, sharing its core record.\n\n"
                                 "PyIndividual() (any arguments are ignored) is unbound; PyPedigree makes the\n"
                                 "bound ones. Assigning an attribute never changes the core individual.");
    // Constructs the value in memory nanobind has allocated; accepting any arguments lets Python
    // subclasses define their own __init__ signature.
    cls.def("__init__", [](PyIndividual* self, nb::args, nb::kwargs) { new (self) PyIndividual(); });
    defineAttributes(cls);
    defineMethods(cls);
    defineHeuristics(cls);
    forbidPickling(cls);
}

}  // namespace quillmarpython::bindings
