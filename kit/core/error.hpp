#pragma once
// Base of every error the library throws. `what()` is the user-facing English sentence; system
// error numbers, where they matter, are embedded in parentheses by the thrower.

#include <exception>
#include <string>

namespace wayferry {

class Error : public std::exception {
public:
  explicit Error(std::string description) : description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const noexcept { return description_; }

private:
  std::string description_;
};

}  // namespace wayferry
