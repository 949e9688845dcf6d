// The kind record of the inverted-file index class, InvertedFileIndex: what the members shared
// with the other index classes (python/index_members.h) read from it, as from the records of
// python/index_kinds.h.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "io/ivf_file.h"
#include "io/ivf_view_file.h"
#include "ivf/ivf_index.h"
#include "python/argument_types.h"
#include "python/index_kinds.h"

namespace tessaly::python {

struct Inverted {
    using Payload = IvfIndex;
    static constexpr const char* NAME = "InvertedFileIndex";
    static constexpr bool IDS = true;
    static const IvfIndex& core(const IvfIndex& index) { return index; }
    using Labels = UInt64Values;

    // The file format, in a file and in memory (io/ivf_file.h).
    static constexpr auto write_file = write_ivf_file;
    static constexpr auto read_file = read_ivf_file;
    static constexpr auto file_bytes = ivf_file_bytes;
    static constexpr auto read_bytes = read_ivf_bytes;
    // The view file (io/ivf_view_file.h), and an index that owns what a view borrows.
    static void write_view(const IvfIndex& index, const std::string& path, std::string_view note) {
        write_ivf_view(index, path, note);
    }
    static IvfIndex open_view(const std::string& path) { return open_ivf_view(path); }
    static constexpr auto owned_copy = owned_ivf_copy;
    static constexpr auto view_checksum = ivf_view_header_checksum;
    static constexpr auto verify_file = verify_ivf_view;
    static constexpr auto note_of = ivf_view_note;
};

// Made by python/ivf_class.cpp.
template <>
PyTypeObject* index_type<Inverted>();

}  // namespace tessaly::python
