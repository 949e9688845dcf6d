// Writing a file without ever truncating an existing one in place: a process that has the old
// file mapped (a view) would be killed by SIGBUS on touching a page past the new end. The bytes go
// to a new file in the same folder, which is synced and then renamed over the target, so readers
// see the old file or the new one, whole.
#pragma once

#include <functional>
#include <string>

#include "io/buffered_file.h"

namespace tessaly {

// Runs `write` with a writer to the new file; `write` must not call finish. If `write` or
// anything after it fails, the new file is removed and `path` is left as it was. A path that names
// something other than a regular file (a device, a pipe) cannot be replaced by a rename, nor
// mapped: it is written in place as before.
void write_by_replacing(const std::string& path, const std::function<void(BufferedWriter&)>& write);

}  // namespace tessaly
