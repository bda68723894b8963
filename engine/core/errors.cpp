/*
 * Builds the typed error and turns exceptions into log text or a code by looking at their dynamic
 * type.
 */
#include "core/errors.hpp"

#include <new>

namespace errors {

// The base class is initialised first, so code is read for the message before it is moved into
// code_.
Error::Error(std::string code, std::string message, std::exception_ptr cause)
    : std::runtime_error(message.empty() ? code : message), code_(std::move(code)), cause_(std::move(cause)) {}

std::string describe(const std::exception& e) {
  std::string out = e.what();
  const auto* err = dynamic_cast<const Error*>(&e);
  std::exception_ptr next = err ? err->cause() : nullptr;
  // At most 16 causes are followed; only an Error can lead to a further one.
  for (int depth = 0; next && depth < 16; ++depth) {
    try {
      std::rethrow_exception(next);
    } catch (const Error& inner) {
      out += ": ";
      out += inner.what();
      next = inner.cause();
    } catch (const std::exception& inner) {
      out += ": ";
      out += inner.what();
      next = nullptr;
    } catch (...) {
      out += ": unknown error";
      next = nullptr;
    }
  }
  return out;
}

std::string code_of(const std::exception& e, const std::string& fallback) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->code();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out_of_memory";
  return fallback;
}

}  // namespace errors
