// The members of the two index classes that write, read, map and pickle files and bytes, each
// with its docstring; a member struct holds what python/index_members.h describes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/allowed_positions.h"
#include "index/id_map.h"
#include "index/index_core.h"
#include "io/io_error.h"
#include "io/mapped_file.h"
#include "io/view_file.h"
#include "python/argument_types.h"
#include "python/index_kinds.h"
#include "python/index_object.h"
#include "python/once.h"
#include "python/owned_ref.h"
#include "python/restorer.h"
#include "rotation/rotation_kind.h"

namespace tessaly::python {

// --- Files, bytes and pickling -----------------------------------------------------------------

template <typename Kind>
struct Write {
    static constexpr const char* NAME = "write";
    static constexpr const char* PARAMETERS[] = {"path"};
    static constexpr const char* DOC = "write($self, path)\n--\n\n";
    // With the interpreter lock released, `run` may touch no Python object; it gets the path
    // already converted to a std::string and reports failure by throwing, not by setting a Python
    // exception.
    static constexpr bool RELEASES_GIL = true;
    static void run(const typename Kind::Payload& index, const std::string& path) {
        Kind::write_file(index, path);
    }
};

// A class method; the class it is called on is not consulted.
template <typename Kind>
struct Load {
    static constexpr const char* NAME = "load";
    static constexpr const char* PARAMETERS[] = {"path"};
    static constexpr const char* DOC = "load($cls, path)\n--\n\n";
    static constexpr bool RELEASES_GIL = true;
    static std::unique_ptr<typename Kind::Payload> run(const std::string& path) {
        // The file is read before the heap payload is allocated, so a read that throws leaves
        // nothing half built behind.
        return std::make_unique<typename Kind::Payload>(Kind::read_file(path));
    }
};

// Copies `bytes` into a new `bytes` object, or returns nullptr with an exception set. It calls the
// Python API, so the caller must hold the interpreter lock. An empty vector gives b"", whatever
// its data() is, because the length is 0.
inline PyObject* bytes_object(const std::vector<std::uint8_t>& bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

// The work is split in two: `run` builds the file image as a plain vector without the interpreter
// lock, and `wrap` makes the Python object from it, which needs the lock.
template <typename Kind>
struct ToBytes {
    static constexpr const char* NAME = "to_bytes";
    static constexpr const char* DOC =
        "to_bytes($self)\n--\n\n"
        "The bytes that `write` puts in a file, as a `bytes` object.";
    static constexpr bool RELEASES_GIL = true;
    static std::vector<std::uint8_t> run(const typename Kind::Payload& index) {
        return Kind::file_bytes(index);
    }
    // The vector is copied, not taken over, so until it is dropped the image is in memory twice.
    static PyObject* wrap(std::vector<std::uint8_t>&& bytes) { return bytes_object(bytes); }
};

// A class method; like `load`, the class it is called on is not consulted.
template <typename Kind>
struct FromBytes {
    static constexpr const char* NAME = "from_bytes";
    static constexpr const char* PARAMETERS[] = {"data"};
    static constexpr const char* DOC = per_kind<Kind>(
        "from_bytes($cls, data)\n--\n\n"
        "A new index from the bytes of an index file (any bytes-like object),\n"
        "checked as `load` checks a file.",
        "from_bytes($cls, data)\n--\n\n"
        "A new index from the bytes of an id-mapped index file (any bytes-like\n"
        "object), checked as `load` checks a file.");
    static constexpr bool RELEASES_GIL = true;
    // The span borrows from `data`, whose holder keeps the bytes alive during the call. Reading
    // without the interpreter lock works because the source is a `bytes` object, which is
    // immutable; a writable buffer was copied into one during conversion.
    static std::unique_ptr<typename Kind::Payload> run(const ByteView& data) {
        return std::make_unique<typename Kind::Payload>(
            Kind::read_bytes(std::span<const std::uint8_t>(data.data, data.size)));
    }
};

// --- Views of mapped files ----------------------------------------------------------------------

template <typename Kind>
struct WriteView {
    static constexpr const char* NAME = "write_view";
    static constexpr const char* PARAMETERS[] = {"path", "note"};
    // Counts the leading parameters that must be given: `path` here, while an omitted `note`
    // reaches `run` as nullopt.
    static constexpr std::size_t REQUIRED = 1;
    static constexpr const char* DOC =
        "write_view($self, path, note=b\"\")\n--\n\n"
        "Write the index as a view file, which `view` maps instead of reading:\n"
        "to a new file in the same folder, synced, then renamed over `path`, so\n"
        "that a process with the old file open or mapped keeps a whole file.\n"
        "`note`, up to 2044 bytes, is kept in the header (see `view_note`).";
    static constexpr bool RELEASES_GIL = true;
    // An omitted note and an explicit b"" both arrive at `write_view` with length 0. The length is
    // passed along with the pointer, so a note may contain zero bytes.
    static void run(const typename Kind::Payload& index, const std::string& path,
                    const std::optional<ByteView>& note) {
        Kind::write_view(
            index, path,
            note ? std::string_view(reinterpret_cast<const char*>(note->data), note->size)
                 : std::string_view());
    }
};

// A class method; like `load`, the class it is called on is not consulted.
template <typename Kind>
struct View {
    static constexpr const char* NAME = "view";
    static constexpr const char* PARAMETERS[] = {"path", "header_checksum"};
    static constexpr std::size_t REQUIRED = 1;
    static constexpr const char* DOC =
        "view($cls, path, header_checksum=None)\n--\n\n"
        "A read-only index over the view file at `path` (see `write_view`),\n"
        "mapped into memory: opening checks only the header, searches read the\n"
        "file in place, and processes that view one file share its pages. It\n"
        "answers exactly as the loaded index; changes raise ValueError. With\n"
        "`header_checksum` (what pickling a view records), a file whose header\n"
        "has another checksum is refused with OSError.";
    static constexpr bool RELEASES_GIL = true;
    // Opens the view first and compares checksums afterwards, since the checksum is taken from the
    // mapping that was just opened. If they differ, the throw also drops the payload.
    static std::unique_ptr<typename Kind::Payload> run(const std::string& path,
                                                       std::optional<std::uint64_t> checksum) {
        auto payload = std::make_unique<typename Kind::Payload>(Kind::open_view(path));
        // The optional is tested for presence, not value: None skips the comparison, while a
        // checksum of 0 is still compared. Dereferencing mapping() relies on `open_view` returning
        // an index that has a mapping.
        if (checksum && Kind::view_checksum(*Kind::core(*payload).mapping()) != *checksum) {
            // Thrown, not set as a Python exception, because the interpreter lock is released
            // here; translate_current_exception() turns IoError into OSError.
            throw IoError("the view file has changed since the view was pickled: " + path);
        }
        return payload;
    }
};

template <typename Kind>
struct Verify {
    static constexpr const char* NAME = "verify";
    static constexpr const char* DOC =
        "verify($self)\n--\n\n"
        "Check every section of a view's file against its checksum: OSError\n"
        "names the first section that differs. Reads the whole file; an index\n"
        "that is not a view has nothing to check.";
    static constexpr bool RELEASES_GIL = true;
    static void run(const typename Kind::Payload& index) {
        // A null mapping marks an index that is not a view, and the call then returns without
        // checking anything.
        if (const MappedFile* file = Kind::core(index).mapping()) Kind::verify_file(*file);
    }
};

// The path of a view's file, or None.
template <typename Kind>
struct ViewPath {
    static constexpr const char* NAME = "view_path";
    // Builds its Python result directly, so unlike the file members above it declares no
    // RELEASES_GIL. The path is decoded with the filesystem encoding and its error handler, not as
    // strict UTF-8, so that an unusual file name can be passed back to `view`.
    static PyObject* run(const typename Kind::Payload& index) {
        const MappedFile* file = Kind::core(index).mapping();
        if (file == nullptr) Py_RETURN_NONE;
        return PyUnicode_DecodeFSDefaultAndSize(file->path().data(),
                                                static_cast<Py_ssize_t>(file->path().size()));
    }
};

// The note of a view's file as bytes, or None for an index that is not a view.
template <typename Kind>
struct ViewNote {
    static constexpr const char* NAME = "view_note";
    static PyObject* run(const typename Kind::Payload& index) {
        const MappedFile* file = Kind::core(index).mapping();
        if (file == nullptr) Py_RETURN_NONE;
        const std::string note = Kind::note_of(*file);
        return PyBytes_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
    }
};

// An index that owns all it holds: of a view, an ordinary index that can change.
template <typename Kind>
struct DeepCopy {
    static constexpr const char* NAME = "__deepcopy__";
    static constexpr const char* PARAMETERS[] = {"memo"};
    static constexpr const char* DOC = "__deepcopy__($self, memo)\n--\n\n";
    static constexpr bool RELEASES_GIL = true;
    // The memo is accepted because the `__deepcopy__` protocol passes it, but it is not used:
    // copy.deepcopy records the returned copy in the memo itself.
    static std::unique_ptr<typename Kind::Payload> run(const typename Kind::Payload& index,
                                                       const AnyObject&) {
        return std::make_unique<typename Kind::Payload>(Kind::owned_copy(index));
    }
};

// pickle, copy and multiprocessing rebuild an index as `{class}.from_bytes(index.to_bytes())`,
// and a view as `{class}.view(path, header_checksum)`: the file, not its bytes, travels.
struct Reduction {
    // Holds plain C++ values, so that Reduce::run can fill it without the interpreter lock. `view`
    // tells which fields count: `view_path` and `header_checksum` when true, `bytes` when false.
    std::vector<std::uint8_t> bytes;
    std::string view_path;
    std::uint64_t header_checksum = 0;
    bool view = false;
};

// `run` gathers what has to travel and `wrap` turns it into the pair that pickle expects, a
// callable and its argument tuple.
template <typename Kind>
struct Reduce {
    static constexpr const char* NAME = "__reduce__";
    static constexpr const char* DOC = "__reduce__($self)\n--\n\n";
    static constexpr bool RELEASES_GIL = true;
    static Reduction run(const typename Kind::Payload& index) {
        // For a view just the path and header checksum are recorded, so the pickle stays small but
        // needs the same file to be present when it is loaded.
        if (const MappedFile* file = Kind::core(index).mapping()) {
            Reduction reduction;
            reduction.view_path = file->path();
            reduction.header_checksum = Kind::view_checksum(*file);
            reduction.view = true;
            return reduction;
        }
        Reduction reduction;
        reduction.bytes = Kind::file_bytes(index);
        return reduction;
    }
    // The callable that rebuilds an index through the class method `method`, made on first need
    // and kept in `cell`. The result is borrowed, so callers must not release it; nullptr means
    // that an exception is set.
    static PyObject* restorer(const char* method, GilOnceCell<PyObject*>& cell) {
        PyObject* const* made = cell.get_or_init([method]() -> std::optional<PyObject*> {
            // index_type() can fail with an exception set, so the type is tested before
            // make_restorer() uses it.
            PyTypeObject* type = index_type<Kind>();
            PyObject* object = type != nullptr ? make_restorer(type, Kind::NAME, method) : nullptr;
            if (object == nullptr) return std::nullopt;
            return object;
        });
        return made == nullptr ? nullptr : *made;
    }
    static PyObject* wrap(Reduction&& reduction) {
        // Each method needs its own cell, as a shared one would keep handing out whichever
        // restorer was made first. Being statics of a template member, the cells are also separate
        // for each `Kind`.
        static GilOnceCell<PyObject*> from_bytes_cell, view_cell;
        if (reduction.view) {
            PyObject* function = restorer("view", view_cell);
            if (function == nullptr) return nullptr;
            OwnedRef path(PyUnicode_DecodeFSDefaultAndSize(
                reduction.view_path.data(), static_cast<Py_ssize_t>(reduction.view_path.size())));
            if (!path) return nullptr;
            // Gives (function, (path, checksum)), for example (function, ("a.view", 7)), which
            // unpickling calls as function("a.view", 7). "O" adds a reference of its own, so
            // `path` can release its one and `function` stays borrowed. "K" reads an unsigned long
            // long from the variable arguments, hence the cast.
            return Py_BuildValue("(O(OK))", function, path.get(),
                                 static_cast<unsigned long long>(reduction.header_checksum));
        }
        PyObject* function = restorer("from_bytes", from_bytes_cell);
        if (function == nullptr) return nullptr;
        OwnedRef data(bytes_object(reduction.bytes));
        if (!data) return nullptr;
        // The inner parentheses make the one-element tuple (data,), since the arguments must be a
        // tuple even when there is just one.
        return Py_BuildValue("(O(O))", function, data.get());
    }
};

}  // namespace tessaly::python
