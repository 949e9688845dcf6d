// Failures of the file layer. They reach Python as OSError with the message as single argument.
#pragma once

#include <exception>
#include <string>

namespace tessaly {

class IoError : public std::exception {
  public:
    explicit IoError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

}  // namespace tessaly
