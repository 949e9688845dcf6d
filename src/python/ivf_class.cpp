// The class InvertedFileIndex: its member table, slots and PyType_Spec. Members it shares with the
// other index classes (dim, bits, rotation, len, reconstruct) are their templates over the kind
// record of python/ivf_kind.h; the others are in python/ivf_members.h.
#include <Python.h>

#include "python/class_type.h"
#include "python/file_members.h"
#include "python/index_members.h"
#include "python/index_object.h"
#include "python/ivf_kind.h"
#include "python/ivf_members.h"
#include "python/ivf_range_member.h"
#include "python/member.h"
#include "python/once.h"
#include "python/routed_members.h"

namespace tessaly::python {

namespace {

// The methods in the order of the class dictionary.
// clang-format off
MethodTable<Inverted,
            Train, IvfAdd, IvfRemove, IvfSearch, IvfRangeSearch, Reconstruct<Inverted>, IvfIds, IvfContains,
            Centroids, ListSizes, ResidualBounds, ResidualNorms,
            Write<Inverted>, Load<Inverted>, ToBytes<Inverted>, IvfFromBytes, Reduce<Inverted>,
            WriteView<Inverted>, View<Inverted>, Verify<Inverted>, DeepCopy<Inverted>,
            NearestLists, ProbePlan, SearchLists, SetRefineBits, IvfSearchRefined, IvfSearchRescored>
    methods;
// clang-format on

PyGetSetDef properties[] = {
    property<Inverted, Dim<Inverted>>(),
    property<Inverted, ListCount>(),
    property<Inverted, Bits<Inverted>>(),
    property<Inverted, RotationName<Inverted>>(),
    property<Inverted, Seed>(),
    property<Inverted, MetricName>(),
    property<Inverted, IsTrained>(),
    property<Inverted, RefineBits>(),
    property<Inverted, ViewPath<Inverted>>(),
    property<Inverted, ViewNote<Inverted>>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(IvfConstruct::DOC)},
    {Py_tp_new, constructor_slot<Inverted, IvfConstruct>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<Inverted>)},
    {Py_tp_repr, unary_slot<Inverted, IvfRepr>()},
    {Py_mp_length, unary_slot<Inverted, Length<Inverted>>()},
    {Py_sq_contains, binary_slot<Inverted, IvfContainsSlot>()},
    {Py_tp_methods, methods.entries},
    {Py_tp_getset, properties},
    {0, nullptr},
};

PyType_Spec type_slots = {
    .name = qualified_name<Inverted>.data(),
    .basicsize = sizeof(IndexObject<IvfIndex>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = slots,
};

GilOnceCell<PyTypeObject*> type_cell;

}  // namespace

template <>
PyTypeObject* index_type<Inverted>() {
    return type_from_slots(type_cell, type_slots);
}

}  // namespace tessaly::python
