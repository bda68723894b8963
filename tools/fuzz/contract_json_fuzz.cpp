// libFuzzer target for the contract file reader: any byte string either
// parses into a document or fails with the reader's own error; nothing else
// may happen (no crash, no other exception, no leak, no overflow). A parsed
// document is also written back and read again, which must give the same
// document. Built and run by run_contract_json_fuzz.sh, never by CI.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/contract_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json doc;
  try {
    doc = contract_json::parse(text);
  } catch (const contract_json::ContractJsonError&) {
    return 0;
  }
  // Round trip through nlohmann's strict writer (which writes non-finite
  // numbers as null): reading the text back and writing it again must give
  // the same text.
  std::string once;
  try {
    once = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return 0;  // texts holding raw bytes have no strict UTF-8 form
  }
  if (contract_json::parse(once).dump() != once) __builtin_trap();
  return 0;
}
