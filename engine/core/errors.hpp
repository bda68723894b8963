// The typed error base of the engine. Every failure that a caller classifies
// is an exception carrying the exact code (or kind text) the system uses;
// commands turn it into an error code and message at their boundary.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace errors {

class Error : public std::runtime_error {
 public:
  // `code` is the classification text ("timeout", "not_found", ...). The
  // message defaults to the code itself; `cause` is the underlying failure,
  // attached only where the failure may carry it.
  explicit Error(std::string code, std::string message = {}, std::exception_ptr cause = nullptr);

  const std::string& code() const noexcept { return code_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string code_;
  std::exception_ptr cause_;
};

// "message: cause message: ..." over the whole chain of causes; for logs.
std::string describe(const std::exception& e);

// The code of any exception: an Error's own code, "out_of_memory" for
// std::bad_alloc, otherwise `fallback`.
std::string code_of(const std::exception& e, const std::string& fallback = "internal_error");

}  // namespace errors
