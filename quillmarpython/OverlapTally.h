#pragma once
// C-level entry points of quillmarpython.OverlapTally for other extension modules.
//
// The type OverlapTally keeps a capsule holding an OverlapTallyCapi in its
// __dict__ under OVERLAP_TALLY_CAPI_KEY; the capsule's name is
// OVERLAP_TALLY_CAPI_NAME. A caller creates an instance by calling the type,
// then fills it with setFromPtr:
//
//     const OverlapTallyCapi* api = PyCapsule_GetPointer(capsule, OVERLAP_TALLY_CAPI_NAME);
//     api->setFromPtr(instance, record);   // copies the four counters; record stays the caller's
#include <Python.h>

namespace quillmarpython {
class IntersectCompare;
}

#define OVERLAP_TALLY_CAPI_KEY "_capi"
#define OVERLAP_TALLY_CAPI_NAME "quillmarpython.OverlapTally._capi"
#define OVERLAP_TALLY_CAPI_VERSION 1

struct OverlapTallyCapi {
    int version;  ///< OVERLAP_TALLY_CAPI_VERSION of the module that filled the table
    /// Copies matching, total, nonMissing and nonMatching of `record` into `self`,
    /// which must be an initialised OverlapTally instance (or of a subclass).
    void (*setFromPtr)(PyObject* self, const quillmarpython::IntersectCompare* record);
};
