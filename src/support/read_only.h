// The failure of a mutator called on a read-only view. It reaches Python as ValueError.
#pragma once

#include <exception>

namespace tessaly {

inline constexpr const char* READ_ONLY_VIEW_MESSAGE =
    "this index is a read-only view of a file: load the file, or copy.deepcopy the view, for an "
    "index that can change";

class ReadOnlyView : public std::exception {
  public:
    const char* what() const noexcept override { return READ_ONLY_VIEW_MESSAGE; }
};

}  // namespace tessaly
