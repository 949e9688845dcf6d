/*
 * Throws faults and words the failed equality checks that check_equal raises through raise_fault.
 */
#include "support/fault.h"

namespace tessaly {

void raise_fault(std::string message, std::source_location where) {
    throw Fault(std::move(message), where);
}

std::string equality_assertion_message(std::uint64_t left, std::uint64_t right,
                                       std::string_view message) {
    std::string text = "assertion `left == right` failed";
    // An empty message drops the colon too, so the first line ends at "failed".
    if (!message.empty()) {
        text += ": ";
        text += message;
    }
    text += "\n  left: " + std::to_string(left);
    text += "\n right: " + std::to_string(right);
    return text;
}

}  // namespace tessaly
