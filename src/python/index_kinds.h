// The two kinds of index class, RizazOruzuRevor and IdMapIndex: the records that the one class
// definition (python/index_class.cpp) is instantiated over. A record holds only what differs
// between the classes; where a docstring differs, both texts stand next to their member
// (python/index_members.h).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "index/id_map.h"
#include "index/index_core.h"
#include "io/index_file.h"
#include "io/view_file.h"
#include "python/argument_types.h"
#include "python/numpy_api.h"

namespace tessaly::python {

// RizazOruzuRevor: stored vectors are named by their position.
struct Positional {
    using Payload = IndexCore;  // what an instance owns
    static constexpr const char* NAME = "RizazOruzuRevor";
    static constexpr bool IDS = false;
    static const IndexCore& core(const IndexCore& index) { return index; }

    // The file format, in a file and in memory (io/index_file.h).
    static constexpr auto write_file = write_index_file;
    static constexpr auto read_file = read_index_file;
    static constexpr auto file_bytes = index_file_bytes;
    static constexpr auto read_bytes = read_index_bytes;
    // The view file (io/view_file.h), and an index that owns what a view borrows.
    static void write_view(const IndexCore& index, const std::string& path, std::string_view note) {
        write_index_view(index, path, note);
    }
    static IndexCore open_view(const std::string& path) { return open_index_view(path); }
    static IndexCore owned_copy(const IndexCore& index) { return index.owned_copy(); }
    static constexpr auto view_checksum = view_header_checksum;
    static constexpr auto verify_file = verify_view;
    static constexpr auto note_of = view_note;

    // Positions are taken as int64 and returned as int64, so that the all-ones empty-slot marker
    // reads -1. A search result is shaped (rows of `queries`, the core's effective k), so a query
    // array whose rows are not `dim` long fails the reshape instead of being silently regrouped.
    using Labels = Int64Values;
    using Allowed = PositionSelection;  // a bool flag per stored vector, or int64 positions
    using SearchResult = tessaly::SearchResult;
    using RangeResult = tessaly::RangeResult;
    static constexpr int LABEL_TYPE = NPY_LONGLONG;
    static constexpr const char* LABEL_NAME = "indices";
    template <typename Result>
    static std::vector<std::uint64_t>& labels(Result& result) {
        return result.indices;
    }
    static std::uint64_t columns(const SearchResult& result, std::int64_t, std::uint64_t) {
        return result.k;
    }
};

// IdMapIndex: stored vectors are named by caller-chosen uint64 ids.
struct IdMapped {
    using Payload = IdMapIndex;
    static constexpr const char* NAME = "IdMapIndex";
    static constexpr bool IDS = true;
    static const IndexCore& core(const IdMapIndex& index) { return index.core(); }

    static constexpr auto write_file = write_idmap_file;
    static constexpr auto read_file = read_idmap_file;
    static constexpr auto file_bytes = idmap_file_bytes;
    static constexpr auto read_bytes = read_idmap_bytes;
    static void write_view(const IdMapIndex& index, const std::string& path,
                           std::string_view note) {
        write_idmap_view(index, path, note);
    }
    static IdMapIndex open_view(const std::string& path) { return open_idmap_view(path); }
    static constexpr auto owned_copy = owned_idmap_copy;
    static constexpr auto view_checksum = view_header_checksum;
    static constexpr auto verify_file = verify_view;
    static constexpr auto note_of = view_note;

    // Unlike RizazOruzuRevor.search, the width of a search result comes from the number of results
    // per query row, and from the requested k when there are no rows.
    using Labels = UInt64Values;
    using Allowed = UInt64Values;
    using SearchResult = IdSearchResult;
    using RangeResult = IdRangeResult;
    static constexpr int LABEL_TYPE = NPY_ULONGLONG;
    static constexpr const char* LABEL_NAME = "ids";
    template <typename Result>
    static std::vector<std::uint64_t>& labels(Result& result) {
        return result.ids;
    }
    static std::uint64_t columns(const IdSearchResult& result, std::int64_t rows, std::uint64_t k) {
        return rows != 0 ? result.scores.size() / static_cast<std::uint64_t>(rows) : k;
    }
};

// `positional` for RizazOruzuRevor, `id_mapped` for IdMapIndex: a text that differs by class.
template <typename Kind>
constexpr const char* per_kind(const char* positional, const char* id_mapped) {
    return Kind::IDS ? id_mapped : positional;
}

// The class of `Kind`, created once per process on first need. Borrowed; nullptr with an
// exception set if the class could not be created.
template <typename Kind>
PyTypeObject* index_type();

}  // namespace tessaly::python
