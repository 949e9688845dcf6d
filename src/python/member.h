// The one wrapper behind every member of the index classes. Python enters a member through one of
// the entry points below (one per calling convention); each binds the call's arguments to the
// member's parameters and runs call() under the exception barrier. call() then, in this order:
//   1. checks the receiver and borrows the index, shared or exclusive (python/borrow.h);
//   2. converts every argument, then checks every argument (python/argument_types.h);
//   3. runs the member's `run`, without the interpreter lock if the member says so;
//   4. turns the result into the Python value: the member's `wrap`, or to_python().
// The members themselves, and what a member struct holds, are in python/index_members.h.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/argument_types.h"
#include "python/arguments.h"
#include "python/borrow.h"
#include "python/errors.h"
#include "python/index_object.h"

namespace tessaly::python {

namespace member_detail {

enum class Access { none, shared, exclusive };

template <typename... Arguments>
using OptionalValues = std::tuple<std::optional<std::remove_cvref_t<Arguments>>...>;

// What a member's `run` asks for, read from its signature: its first parameter chooses the borrow
// (`const Payload&` shared, `Payload&` exclusive, neither: no index, a class method), the others
// are the arguments, each held as an optional while it is converted.
template <typename Payload, auto Run, typename Function = decltype(Run)>
struct RunShape;

template <typename Payload, auto Run, typename Result, typename... Arguments>
struct RunShape<Payload, Run, Result (*)(Arguments...)> {
    static constexpr Access ACCESS = Access::none;
    using Returns = Result;
    using Values = OptionalValues<Arguments...>;
    static Result run(Payload*, Values& values) {
        return std::apply([](auto&... value) { return Run(*value...); }, values);
    }
};

template <typename Payload, auto Run, typename Result, typename Index, typename... Arguments>
    requires std::is_same_v<std::remove_cvref_t<Index>, Payload> &&
             std::is_lvalue_reference_v<Index>
struct RunShape<Payload, Run, Result (*)(Index, Arguments...)> {
    static constexpr Access ACCESS =
        std::is_const_v<std::remove_reference_t<Index>> ? Access::shared : Access::exclusive;
    using Returns = Result;
    using Values = OptionalValues<Arguments...>;
    static Result run(Payload* payload, Values& values) {
        return std::apply([&](auto&... value) { return Run(*payload, *value...); }, values);
    }
};

template <typename Function>
struct ReturnOf;
template <typename Result, typename... Arguments>
struct ReturnOf<Result (*)(Arguments...)> {
    using Type = Result;
};

// What an entry point returns: what the member's `wrap` returns, or a Python object.
template <typename Member>
struct EntryResult {
    using Type = PyObject*;
};
template <typename Member>
    requires requires { &Member::wrap; }
struct EntryResult<Member> {
    using Type = typename ReturnOf<decltype(&Member::wrap)>::Type;
};

// Everything the wrapper reads from a member, with the defaults of its optional fields.
template <typename Kind, typename Member>
struct Shape : RunShape<typename Kind::Payload, &Member::run> {
    using Values = typename RunShape<typename Kind::Payload, &Member::run>::Values;
    using Entry = typename EntryResult<Member>::Type;
    static constexpr std::size_t ARGUMENTS = std::tuple_size_v<Values>;
    static constexpr bool RELEASES_GIL = [] {
        if constexpr (requires { Member::RELEASES_GIL; }) return bool{Member::RELEASES_GIL};
        return false;
    }();
    static std::span<const char* const> names() {
        if constexpr (requires { Member::PARAMETERS; }) {
            static_assert(std::size(Member::PARAMETERS) == ARGUMENTS,
                          "PARAMETERS must name every argument of run");
            return Member::PARAMETERS;
        } else {
            static_assert(ARGUMENTS == 0, "a member with arguments must name them in PARAMETERS");
            return {};
        }
    }
    static Parameters parameters() {
        std::size_t required = ARGUMENTS;
        if constexpr (requires { Member::REQUIRED; }) required = Member::REQUIRED;
        return {Kind::NAME, Member::NAME, names(), required};
    }
};

// Releases the interpreter lock for its lifetime; an exception leaving the scope takes it back
// before it is translated.
class WithoutGil {
  public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

  private:
    PyThreadState* state_;
};

template <typename T>
bool check_argument(const T& value, const char* name) {
    if constexpr (requires { Argument<T>::check(value, name); }) {
        return Argument<T>::check(value, name);
    } else {
        return true;
    }
}

// Every argument extracted in parameter order, then every check in parameter order, so a wrong
// type anywhere is reported before a non-contiguous array. False with the error set.
template <typename Values, std::size_t... I>
bool convert_arguments([[maybe_unused]] PyObject* const* bound,
                       [[maybe_unused]] std::span<const char* const> names, Values& values,
                       std::index_sequence<I...>) {
    using std::get;
    return ((get<I>(values) =
                 Argument<typename std::tuple_element_t<I, Values>::value_type>::extract(bound[I],
                                                                                         names[I]),
             get<I>(values).has_value()) &&
            ...) &&
           (check_argument(*get<I>(values), names[I]) && ...);
}

// The Python value of a result without `wrap`.
template <typename Kind>
PyObject* to_python(std::unique_ptr<typename Kind::Payload> payload) {
    return new_instance<Kind>(std::move(payload));
}
template <typename Kind>
PyObject* to_python(bool value) {
    return PyBool_FromLong(value ? 1 : 0);
}
template <typename Kind>
PyObject* to_python(std::uint64_t value) {
    return PyLong_FromUnsignedLongLong(value);
}
template <typename Kind>
PyObject* to_python(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
template <typename Kind>
PyObject* to_python(PyObject* object) {
    return object;
}

// One call of `Member` on `self` with the arguments already bound: steps 1 to 4 above.
template <typename Kind, typename Member>
auto call(PyObject* self, PyObject* const* bound) -> typename Shape<Kind, Member>::Entry {
    using S = Shape<Kind, Member>;
    constexpr auto failed = error_result<typename S::Entry>;

    typename Kind::Payload* payload = nullptr;
    std::optional<Borrow<S::ACCESS == Access::exclusive>> borrow;  // held until the call returns
    if constexpr (S::ACCESS != Access::none) {
        IndexObject<typename Kind::Payload>* object = receiver<Kind>(self);
        if (object == nullptr || !borrow.emplace(object->borrow)) return failed();
        payload = object->payload;
    }

    typename S::Values arguments;
    if (!convert_arguments(bound, S::names(), arguments,
                           std::make_index_sequence<S::ARGUMENTS>())) {
        return failed();
    }

    static_assert(!(S::RELEASES_GIL && std::is_same_v<typename S::Returns, PyObject*>),
                  "a member that runs without the interpreter lock cannot make Python objects");
    std::optional<WithoutGil> released;
    if constexpr (S::RELEASES_GIL) released.emplace();
    if constexpr (std::is_void_v<typename S::Returns>) {
        S::run(payload, arguments);
        released.reset();
        Py_RETURN_NONE;
    } else {
        typename S::Returns result = S::run(payload, arguments);
        released.reset();
        if constexpr (requires { &Member::wrap; }) {
            return std::apply(
                [&](auto&... value) { return Member::wrap(std::move(result), *value...); },
                arguments);
        } else {
            return to_python<Kind>(std::move(result));
        }
    }
}

// The entry points, one per calling convention: bind, then call() under the barrier.

template <typename Kind, typename Member>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        using S = Shape<Kind, Member>;
        PyObject* bound[S::ARGUMENTS + 1];
        if (!bind_fastcall(S::parameters(), args, nargs, kwnames, bound)) return nullptr;
        return call<Kind, Member>(self, bound);
    });
}

// A member without arguments: a method without parameters, a property, len() or repr().
template <typename Kind, typename Member>
auto unary_entry(PyObject* self) -> typename Shape<Kind, Member>::Entry {
    return guarded([&] { return call<Kind, Member>(self, nullptr); });
}

template <typename Kind, typename Member>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    return unary_entry<Kind, Member>(self);
}

template <typename Kind, typename Member>
PyObject* getter_entry(PyObject* self, void*) {
    return unary_entry<Kind, Member>(self);
}

// A slot that takes one argument without binding, such as the containment test.
template <typename Kind, typename Member>
auto binary_entry(PyObject* self, PyObject* argument) -> typename Shape<Kind, Member>::Entry {
    return guarded([&] { return call<Kind, Member>(self, &argument); });
}

// The constructor: the classic calling convention, and no receiver.
template <typename Kind, typename Member>
PyObject* new_entry(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        using S = Shape<Kind, Member>;
        PyObject* bound[S::ARGUMENTS + 1];
        if (!bind_tuple(S::parameters(), args, kwargs, bound)) return nullptr;
        return call<Kind, Member>(nullptr, bound);
    });
}

template <typename Function>
void* as_slot(Function function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace member_detail

// A method table entry for `Member`: the fast calling convention with keywords, or no arguments
// for a member without parameters; a class method when `run` takes no index.
template <typename Kind, typename Member>
PyMethodDef method() {
    using S = member_detail::Shape<Kind, Member>;
    const int class_flag = S::ACCESS == member_detail::Access::none ? METH_CLASS : 0;
    if constexpr (requires { Member::PARAMETERS; }) {
        return {Member::NAME, as_method(member_detail::fastcall_entry<Kind, Member>),
                METH_FASTCALL | METH_KEYWORDS | class_flag, Member::DOC};
    } else {
        return {Member::NAME, member_detail::noargs_entry<Kind, Member>, METH_NOARGS | class_flag,
                Member::DOC};
    }
}

// Whether the class of `Kind` has `Member`: a member that names a kind in `OnlyIn` belongs to that
// class only, any other to both.
template <typename Kind, typename Member>
constexpr bool belongs_to = [] {
    if constexpr (requires { typename Member::OnlyIn; }) {
        return std::is_same_v<typename Member::OnlyIn, Kind>;
    } else {
        return true;
    }
}();

// The method table of the class of `Kind`: the entries of those `Members` that belong to it, in
// the order given, then the terminating zero entries.
template <typename Kind, typename... Members>
struct MethodTable {
    PyMethodDef entries[sizeof...(Members) + 1] = {};
    MethodTable() {
        std::size_t next = 0;
        (
            [&] {
                if constexpr (belongs_to<Kind, Members>) entries[next++] = method<Kind, Members>();
            }(),
            ...);
    }
};

// The kind of the module's own functions: they take no index, and messages name them without a
// class.
struct ModuleFunction {
    using Payload = void;
    static constexpr const char* NAME = nullptr;
};

// A function table entry for `Member`, a function of the module.
template <typename Member>
PyMethodDef function() {
    if constexpr (requires { Member::PARAMETERS; }) {
        return {Member::NAME, as_method(member_detail::fastcall_entry<ModuleFunction, Member>),
                METH_FASTCALL | METH_KEYWORDS, Member::DOC};
    } else {
        return {Member::NAME, member_detail::noargs_entry<ModuleFunction, Member>, METH_NOARGS,
                Member::DOC};
    }
}

// A read-only property without docstring.
template <typename Kind, typename Member>
PyGetSetDef property() {
    return {Member::NAME, member_detail::getter_entry<Kind, Member>, nullptr, nullptr, nullptr};
}

// Slot functions, for the type's slot table.
template <typename Kind, typename Member>
void* constructor_slot() {
    return member_detail::as_slot(member_detail::new_entry<Kind, Member>);
}
template <typename Kind, typename Member>
void* unary_slot() {
    return member_detail::as_slot(member_detail::unary_entry<Kind, Member>);
}
template <typename Kind, typename Member>
void* binary_slot() {
    return member_detail::as_slot(member_detail::binary_entry<Kind, Member>);
}

}  // namespace tessaly::python
