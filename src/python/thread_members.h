// The module's functions that size the process-wide worker pool, as member structs
// (python/index_members.h describes the fields) listed in module.cpp's function table.
#pragma once

#include <Python.h>

#include <cstdint>

#include "support/worker_pool.h"

namespace tessaly::python {

struct SetNumThreads {
    static constexpr const char* NAME = "set_num_threads";
    static constexpr const char* PARAMETERS[] = {"n"};
    static constexpr const char* DOC =
        "set_num_threads(n)\n--\n\n"
        "Use `n` threads (1 to 1024) for every search and add of this process from\n"
        "now on. Results do not depend on the number.";
    // False when `threads` is out of range; wrap() reports it.
    static bool run(std::uint64_t threads) {
        if (threads == 0 || threads > MAX_THREADS) return false;
        set_global_thread_count(static_cast<std::size_t>(threads));
        return true;
    }
    static PyObject* wrap(bool done, std::uint64_t threads) {
        if (!done) {
            PyErr_Format(PyExc_ValueError, "n must be from 1 to %zu, got %llu", MAX_THREADS,
                         static_cast<unsigned long long>(threads));
            return nullptr;
        }
        Py_RETURN_NONE;
    }
};

struct GetNumThreads {
    static constexpr const char* NAME = "get_num_threads";
    static constexpr const char* DOC =
        "get_num_threads()\n--\n\n"
        "The number of threads searches and adds use: the last set_num_threads,\n"
        "else TESSALY_NUM_THREADS when it is a whole number from 1 to 1024, else\n"
        "the CPUs this process may run on.";
    static std::uint64_t run() { return global_thread_count(); }
};

}  // namespace tessaly::python
