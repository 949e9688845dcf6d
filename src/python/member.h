// The one wrapper behind every member of the index classes: it binds the arguments, checks the
// receiver, borrows the instance, converts the arguments, runs the member and wraps its result,
// in that order, so that no member repeats that prologue. A member is declared as a struct:
//
//   template <typename Class>
//   struct Search {
//       static constexpr const char* NAME = "search";
//       static constexpr const char* PARAMETERS[] = {"queries", "k"};  // none: leave it out
//       static constexpr const char* DOC = "search($self, queries, k)\n--\n\n...";
//       // The first parameter chooses the borrow: `const Payload&` shared, `Payload&` exclusive;
//       // without it the member is a class method. The others are the arguments, each converted
//       // by Argument<T> (python/argument_types.h) and taken by value or const reference.
//       static SearchResult run(const IndexCore& index, const Float32Rows& queries,
//                               std::uint64_t k);
//       // Optional: the Python value of run's result; it is given the arguments too. Without it,
//       // to_python() below converts the result.
//       static PyObject* wrap(SearchResult&& result, const Float32Rows& queries, std::uint64_t k);
//   };
//
// and listed as `method<Class, Search<Class>>()` in the method table, or `property<...>()` in the
// property table. Optional members of the struct: REQUIRED, the number of leading parameters
// that must be given (default: all); RELEASES_GIL = true, to run `run` without the interpreter
// lock (it must then touch no Python object, which the argument types guarantee).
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

template <typename Function>
struct Signature;

template <typename Result, typename... Parameters>
struct Signature<Result (*)(Parameters...)> {
    using Returns = Result;
    using Takes = std::tuple<std::remove_cvref_t<Parameters>...>;
    template <std::size_t I>
    using Raw = std::tuple_element_t<I, std::tuple<Parameters...>>;
    static constexpr std::size_t COUNT = sizeof...(Parameters);
};

enum class Access { none, shared, exclusive };

// What a member's `run` asks for, read from its first parameter.
template <typename Class, typename Member>
struct Traits {
    using Run = Signature<decltype(&Member::run)>;
    using Payload = typename Class::Payload;

    static constexpr Access ACCESS = [] {
        if constexpr (Run::COUNT == 0) {
            return Access::none;
        } else if constexpr (std::is_same_v<typename Run::template Raw<0>, const Payload&>) {
            return Access::shared;
        } else if constexpr (std::is_same_v<typename Run::template Raw<0>, Payload&>) {
            return Access::exclusive;
        } else {
            return Access::none;
        }
    }();
    static constexpr std::size_t FIRST_ARGUMENT = ACCESS == Access::none ? 0 : 1;
    static constexpr std::size_t ARGUMENTS = Run::COUNT - FIRST_ARGUMENT;
    static constexpr std::size_t REQUIRED = [] {
        if constexpr (requires { Member::REQUIRED; }) {
            return std::size_t{Member::REQUIRED};
        } else {
            return ARGUMENTS;
        }
    }();
    static constexpr bool RELEASES_GIL = [] {
        if constexpr (requires { Member::RELEASES_GIL; }) {
            return bool{Member::RELEASES_GIL};
        } else {
            return false;
        }
    }();
    template <std::size_t I>
    using ArgumentType = std::tuple_element_t<FIRST_ARGUMENT + I, typename Run::Takes>;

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
};

// The entry point's return type: what `wrap` returns, or PyObject*.
template <typename Class, typename Member>
struct Wrapped {
    using Type = PyObject*;
};
template <typename Class, typename Member>
requires requires {
    &Member::wrap;
}
struct Wrapped<Class, Member> {
    using Type = typename Signature<decltype(&Member::wrap)>::Returns;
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

template <typename Class>
PyObject* to_python(std::unique_ptr<typename Class::Payload> payload) {
    PyTypeObject* type = Class::type();
    if (type == nullptr) return nullptr;
    return wrap_payload<Class>(type, std::move(payload));
}
template <typename Class>
PyObject* to_python(bool value) {
    return PyBool_FromLong(value ? 1 : 0);
}
template <typename Class>
PyObject* to_python(std::uint64_t value) {
    return PyLong_FromUnsignedLongLong(value);
}
template <typename Class>
PyObject* to_python(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
template <typename Class>
PyObject* to_python(PyObject* object) {
    return object;
}

template <typename Class, typename Member, typename... Receiver, std::size_t... I>
auto convert_and_run(PyObject* const* bound, std::index_sequence<I...>, Receiver&... receiver) ->
    typename Wrapped<Class, Member>::Type {
    using T = Traits<Class, Member>;
    using Result = typename Wrapped<Class, Member>::Type;
    const std::span<const char* const> names = T::names();
    std::tuple<std::optional<typename T::template ArgumentType<I>>...> values;
    const bool extracted =
        ((std::get<I>(values) =
              Argument<typename T::template ArgumentType<I>>::extract(bound[I], names[I]),
          std::get<I>(values).has_value()) &&
         ...);
    if (!extracted) return error_result<Result>();
    const bool checked = ([&] {
        using Type = typename T::template ArgumentType<I>;
        if constexpr (requires { Argument<Type>::check(*std::get<I>(values), names[I]); }) {
            return Argument<Type>::check(*std::get<I>(values), names[I]);
        } else {
            return true;
        }
    }() && ...);
    if (!checked) return error_result<Result>();

    auto run = [&] {
        if constexpr (T::RELEASES_GIL) {
            WithoutGil released;
            return Member::run(receiver..., *std::get<I>(values)...);
        } else {
            return Member::run(receiver..., *std::get<I>(values)...);
        }
    };
    using Returns = typename T::Run::Returns;
    static_assert(!(T::RELEASES_GIL && std::is_same_v<Returns, PyObject*>),
                  "a member that runs without the interpreter lock cannot make Python objects");
    if constexpr (std::is_void_v<Returns>) {
        run();
        Py_RETURN_NONE;
    } else if constexpr (requires { &Member::wrap; }) {
        return Member::wrap(run(), *std::get<I>(values)...);
    } else {
        return to_python<Class>(run());
    }
}

// Receiver check, borrow, conversions, run and wrap, with the arguments already bound.
template <typename Class, typename Member>
auto invoke(PyObject* self, PyObject* const* bound) -> typename Wrapped<Class, Member>::Type {
    using T = Traits<Class, Member>;
    using Result = typename Wrapped<Class, Member>::Type;
    const auto arguments = std::make_index_sequence<T::ARGUMENTS>();
    if constexpr (T::ACCESS == Access::none) {
        return convert_and_run<Class, Member>(bound, arguments);
    } else {
        auto* object = receiver<Class>(self);
        if (object == nullptr) return error_result<Result>();
        if constexpr (T::ACCESS == Access::shared) {
            SharedBorrow borrow(object->borrow);
            if (!borrow) return error_result<Result>();
            const typename Class::Payload& payload = *object->payload;
            return convert_and_run<Class, Member>(bound, arguments, payload);
        } else {
            ExclusiveBorrow borrow(object->borrow);
            if (!borrow) return error_result<Result>();
            return convert_and_run<Class, Member>(bound, arguments, *object->payload);
        }
    }
}

template <typename Class, typename Member>
Parameters parameters() {
    using T = Traits<Class, Member>;
    return {Class::NAME, Member::NAME, T::names(), T::REQUIRED};
}

// Entry points for each calling convention; all of them end in invoke().

template <typename Class, typename Member>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* bound[Traits<Class, Member>::ARGUMENTS + 1];
        if (!bind_fastcall(parameters<Class, Member>(), args, nargs, kwnames, bound)) {
            return nullptr;
        }
        return invoke<Class, Member>(self, bound);
    });
}

template <typename Class, typename Member>
auto unary_entry(PyObject* self) -> typename Wrapped<Class, Member>::Type {
    return guarded([&] { return invoke<Class, Member>(self, nullptr); });
}

template <typename Class, typename Member>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    return unary_entry<Class, Member>(self);
}

template <typename Class, typename Member>
PyObject* getter_entry(PyObject* self, void*) {
    return unary_entry<Class, Member>(self);
}

// A slot that takes one argument without binding, such as the containment test.
template <typename Class, typename Member>
auto binary_entry(PyObject* self, PyObject* argument) -> typename Wrapped<Class, Member>::Type {
    return guarded([&] { return invoke<Class, Member>(self, &argument); });
}

// The constructor: the classic calling convention, and no receiver.
template <typename Class, typename Member>
PyObject* new_entry(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* bound[Traits<Class, Member>::ARGUMENTS + 1];
        if (!bind_tuple(parameters<Class, Member>(), args, kwargs, bound)) return nullptr;
        return invoke<Class, Member>(nullptr, bound);
    });
}

template <typename Function>
void* as_slot(Function function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace member_detail

// A method table entry for `Member`: the fast calling convention with keywords, or no arguments
// for a member without parameters; a class method when `run` takes no instance.
template <typename Class, typename Member>
PyMethodDef method() {
    using T = member_detail::Traits<Class, Member>;
    const int class_flag = T::ACCESS == member_detail::Access::none ? METH_CLASS : 0;
    if constexpr (requires { Member::PARAMETERS; }) {
        return {Member::NAME, as_method(member_detail::fastcall_entry<Class, Member>),
                METH_FASTCALL | METH_KEYWORDS | class_flag, Member::DOC};
    } else {
        return {Member::NAME, member_detail::noargs_entry<Class, Member>, METH_NOARGS | class_flag,
                Member::DOC};
    }
}

// A read-only property without docstring.
template <typename Class, typename Member>
PyGetSetDef property() {
    return {Member::NAME, member_detail::getter_entry<Class, Member>, nullptr, nullptr, nullptr};
}

// Slot functions, for the type's slot table.
template <typename Class, typename Member>
void* constructor_slot() {
    return member_detail::as_slot(member_detail::new_entry<Class, Member>);
}
template <typename Class, typename Member>
void* unary_slot() {
    return member_detail::as_slot(member_detail::unary_entry<Class, Member>);
}
template <typename Class, typename Member>
void* binary_slot() {
    return member_detail::as_slot(member_detail::binary_entry<Class, Member>);
}

}  // namespace tessaly::python
