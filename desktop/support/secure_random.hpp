// Random values of the support code (device key, nonces, identifiers,
// reference codes), all from the operating system's secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace secure_random {

// Fills `out` with `size` bytes; throws std::runtime_error when the system
// source fails (it does not on a working system).
void fill(void* out, std::size_t size);

// A version-4 UUID in canonical lower-case form (8-4-4-4-12 hex digits).
std::string uuid_v4();

// Four random bytes as eight upper-case hexadecimal digits.
std::string hex_upper4();

// `bytes` random bytes as lower-case hexadecimal digits, two a byte.
std::string hex_lower(std::size_t bytes);

}  // namespace secure_random
