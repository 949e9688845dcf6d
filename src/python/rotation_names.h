// The rotation names accepted by the constructors, with their aliases.
#pragma once

#include <optional>
#include <string_view>

#include "rotation/rotation_kind.h"

namespace tessaly::python {

// The kind that `name` selects after ASCII lower-casing; nullopt with ValueError set for a name
// that is not accepted.
std::optional<Rotation> parse_rotation_name(std::string_view name);

}  // namespace tessaly::python
