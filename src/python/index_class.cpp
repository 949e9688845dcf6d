// The one definition of the two index classes, RizazOruzuRevor and IdMapIndex: their member
// tables, slots and PyType_Spec, instantiated over the two kind records of python/index_kinds.h.
//
// Adding a member: write its struct in python/index_members.h (name, parameters, docstring, `run`;
// `OnlyIn` if only one class has it) and list it in `methods` or `properties` below, at the place
// it takes in the class dictionary. A parameter of a new type needs an Argument<T> in
// python/argument_types.h; a new constructor parameter goes into Construct's PARAMETERS and `run`.
// A function of the module (a thread-count setting, say) is a member struct whose `run` takes no
// index, listed in the function table of python/module.cpp.
//
// One call, `index.search(queries, k)`, from Python to the core:
//   - `methods` lists Search<Kind> (index_members.h); method<>() gives it an entry point of
//     python/member.h, which binds the arguments and runs member_detail::call() under the
//     exception barrier (python/errors.h);
//   - call() checks the receiver, borrows the index, converts and checks `queries` and `k`, and
//     runs Search::run, which calls IndexCore::search (or IdMapIndex::search) without the
//     interpreter lock;
//   - Search::wrap turns the result into the `(scores, labels)` arrays (python/index_object.h).
#include <Python.h>

#include "python/class_type.h"
#include "python/file_members.h"
#include "python/index_kinds.h"
#include "python/index_members.h"
#include "python/index_object.h"
#include "python/member.h"
#include "python/once.h"

namespace tessaly::python {

namespace {

// The methods in the order of the class dictionary; a member with `OnlyIn` is in one class only.
// clang-format off
template <typename Kind>
MethodTable<Kind,
            SwapRemove, Add,           // RizazOruzuRevor
            AddWithIds, Remove,        // IdMapIndex
            Search<Kind>, SearchFiltered<Kind>, RangeSearch<Kind>,
            SearchL2<Kind>, SearchFilteredL2<Kind>, RangeSearchL2<Kind>, Reconstruct<Kind>,
            Ids, RemoveIds, Contains,  // IdMapIndex
            Prepare<Kind>, Write<Kind>, Load<Kind>, WithMean<Kind>,
            ToBytes<Kind>, FromBytes<Kind>, Reduce<Kind>,
            WriteView<Kind>, View<Kind>, Verify<Kind>, DeepCopy<Kind>>
    methods;
// clang-format on

template <typename Kind>
PyGetSetDef properties[] = {
    property<Kind, Dim<Kind>>(),
    property<Kind, Bits<Kind>>(),
    property<Kind, RotationName<Kind>>(),
    property<Kind, MeanValues<Kind>>(),
    property<Kind, ViewPath<Kind>>(),
    property<Kind, ViewNote<Kind>>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `id in index` for the class that has `contains`; for the other this entry ends the slot table.
template <typename Kind>
PyType_Slot contains_slot() {
    if constexpr (belongs_to<Kind, ContainsSlot>) {
        return {Py_sq_contains, binary_slot<Kind, ContainsSlot>()};
    } else {
        return {0, nullptr};
    }
}

template <typename Kind>
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(Construct<Kind>::DOC)},
    {Py_tp_new, constructor_slot<Kind, Construct<Kind>>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<Kind>)},
    {Py_tp_repr, unary_slot<Kind, Repr<Kind>>()},
    {Py_mp_length, unary_slot<Kind, Length<Kind>>()},
    {Py_tp_methods, methods<Kind>.entries},
    {Py_tp_getset, properties<Kind>},
    contains_slot<Kind>(),
    {0, nullptr},
};

template <typename Kind>
PyType_Spec type_slots = {
    .name = qualified_name<Kind>.data(),
    .basicsize = sizeof(IndexObject<typename Kind::Payload>),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = slots<Kind>,
};

template <typename Kind>
GilOnceCell<PyTypeObject*> type_cell;

}  // namespace

template <typename Kind>
PyTypeObject* index_type() {
    return type_from_slots(type_cell<Kind>, type_slots<Kind>);
}

template PyTypeObject* index_type<Positional>();
template PyTypeObject* index_type<IdMapped>();

}  // namespace tessaly::python
