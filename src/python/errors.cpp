#include "python/errors.h"

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "io/io_error.h"
#include "python/once.h"
#include "python/owned_ref.h"
#include "support/fault.h"
#include "support/read_only.h"

namespace tessaly::python {

namespace {

constexpr const char* PANIC_DOC =
    "An unrecoverable fault inside the native index code.\n\n"
    "It derives from BaseException, not Exception, so that `except Exception` does not catch it:\n"
    "like SystemExit it propagates to the top unless it is caught explicitly.";

constexpr const char* UNKNOWN_FAULT = "unrecoverable fault of unknown kind";

GilOnceCell<PyObject*> panic_type_cell;

// Source paths are recorded as the compiler saw them; keep the part from the source tree's
// "src/" on, which is what a reader of the message can look up.
std::string_view source_path(std::string_view path) {
    std::size_t at = path.rfind("/src/");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

void write_fault_diagnostic(const Fault& fault) noexcept try {
    std::ostringstream text;
    text << "thread '" << std::this_thread::get_id() << "' panicked at "
         << source_path(fault.file()) << ":" << fault.line() << ":\n"
         << fault.message() << "\n";
    std::fputs(text.str().c_str(), stderr);
    std::fflush(stderr);
} catch (...) {
    // The diagnostic is a courtesy; the exception itself still carries the message.
}

// Message texts may come from the operating system; never fail on bytes that are not UTF-8.
PyObject* text_object(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void raise_with_message(PyObject* type, std::string_view message) {
    PyObject* value = text_object(message);
    if (value == nullptr) return;
    PyErr_SetObject(type, value);
    Py_DECREF(value);
}

// Text of an object's str(), or a placeholder if even that fails.
std::string text_of(PyObject* object) {
    OwnedRef text(object == nullptr ? nullptr : PyObject_Str(object));
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return utf8;
}

// "{type name}: {str(value)}" of the pending exception, which is cleared.
std::string describe_pending_error() {
    const PendingError pending = take_pending_error();
    if (!pending.type) return "no error was set";
    OwnedRef name(PyObject_GetAttrString(pending.type.get(), "__name__"));
    return text_of(name.get()) + ": " + text_of(pending.value.get());
}

}  // namespace

PendingError take_pending_error() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    return {OwnedRef(type), OwnedRef(value), OwnedRef(traceback)};
}

PyObject* panic_exception_type() {
    PyObject* const* type = panic_type_cell.get_or_init([]() -> std::optional<PyObject*> {
        PyObject* made = PyErr_NewExceptionWithDoc("_tessaly.PanicException", PANIC_DOC,
                                                   PyExc_BaseException, nullptr);
        if (made == nullptr) return std::nullopt;
        return made;
    });
    return type == nullptr ? nullptr : *type;
}

void raise_panic(std::string_view message) {
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;
    raise_with_message(type, message);
}

void raise_panic_from_pending(std::string_view context) {
    std::string message(context);
    message += ": ";
    message += describe_pending_error();
    raise_panic(message);
}

void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const Fault& fault) {
        write_fault_diagnostic(fault);
        raise_panic(fault.message().empty() ? UNKNOWN_FAULT : fault.message());
    } catch (const IoError& error) {
        raise_with_message(PyExc_OSError, error.what());
    } catch (const ReadOnlyView& error) {
        raise_with_message(PyExc_ValueError, error.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A buffer larger than the allocator can even describe: out of memory all the same.
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_panic(error.what());
    } catch (...) {
        raise_panic(UNKNOWN_FAULT);
    }
}

}  // namespace tessaly::python
