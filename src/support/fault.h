// Faults: misuse detected by the core (a bad parameter, a length that does not divide, a position
// out of range). They carry the exact message users see and are raised before anything changes.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace tessaly {

class Fault : public std::exception {
  public:
    Fault(std::string message, std::source_location where)
        : message_(std::move(message)), file_(where.file_name()), line_(where.line()) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const char* file() const noexcept { return file_; }
    std::uint_least32_t line() const noexcept { return line_; }

  private:
    std::string message_;
    const char* file_;
    std::uint_least32_t line_;
};

[[noreturn]] void raise_fault(std::string message,
                              std::source_location where = std::source_location::current());

// "assertion `left == right` failed[: message]\n  left: L\n right: R"
std::string equality_assertion_message(std::uint64_t left, std::uint64_t right,
                                       std::string_view message = {});

inline void check_equal(std::uint64_t left, std::uint64_t right, std::string_view message = {},
                        std::source_location where = std::source_location::current()) {
    if (left != right) raise_fault(equality_assertion_message(left, right, message), where);
}

}  // namespace tessaly
