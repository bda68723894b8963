/*
 * Writes, reads back and removes the bridge's address file, and makes the token that marks whose
 * file it is. The record becomes JSON in to_json_text and comes back through parse, which both
 * read and remove_if_owned rely on, so a malformed file is neither used nor deleted. File access
 * goes through private_files. A mutex-guarded slot remembers the folder and token given to
 * set_owner until remove_owned_file takes them out.
 */
#include "shell/bridge_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/private_files.hpp"

namespace bridge_file {
namespace fs = std::filesystem;
namespace {

// Fills all n bytes or returns false. getrandom may deliver fewer bytes than asked or be
// interrupted by a signal, so the loop goes on with the rest and retries on EINTR.
bool random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Guards g_owner; hold it for every access to the slot.
std::mutex g_owner_mu;
std::optional<std::pair<fs::path, std::string>> g_owner;

}  // namespace

// Throws std::runtime_error when the random source fails, so a caller never gets a short or
// predictable token.
std::string random_hex_token() {
  unsigned char bytes[32];
  if (!random_bytes(bytes, sizeof bytes)) throw std::runtime_error("random source unavailable");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string to_json_text(const BridgeFile& f) {
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys by name.
  nlohmann::ordered_json j;
  j["v"] = f.v;
  j["port"] = f.port;
  j["token"] = f.token;
  j["pid"] = f.pid;
  j["app_version"] = f.app_version;
  return j.dump();
}

std::optional<std::string> write(const fs::path& dir, const BridgeFile& file) {
  private_files::Folder folder;
  std::optional<private_files::Failure> failure = private_files::open_folder(dir, folder, true);
  if (!failure) failure = private_files::replace_in(folder, kFileName, to_json_text(file), true);
  if (!failure) return std::nullopt;
  const std::string_view step = failure->step;
  // Turns the failed step's name into the prefix of the error text: "persist" gives "rename: ",
  // and a step not listed here falls to "write: ".
  const char* what = step == "folder"    ? "create dir: "
                     : step == "temp"    ? "create temporary file: "
                     : step == "sync"    ? "sync: "
                     : step == "persist" ? "rename: "
                                         : "write: ";
  errno = failure->error;  // the caller names the error's kind
  return what + failure->text;
}

std::optional<BridgeFile> read(const fs::path& dir) {
  const auto text = private_files::read_own_file(dir / std::string(kFileName));
  if (!text) return std::nullopt;
  return parse(*text);
}

std::optional<BridgeFile> parse(const std::string& text) {
  // Each known key exactly once; other keys are ignored.
  std::map<std::string, int> seen;
  const nlohmann::json::parser_callback_t count = [&](int depth, nlohmann::json::parse_event_t event,
                                                       nlohmann::json& parsed) {
    // Depth 1 is the outermost object, so keys of nested objects are not counted. The count is
    // taken while parsing because the finished object holds a repeated key only once:
    // {"v":2,"v":2} would look valid afterwards.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) ++seen[parsed.get<std::string>()];
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text, count);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"v", "port", "token", "pid", "app_version"})
    if (seen[key] != 1) return std::nullopt;
  // Unsigned integers within their width; fractions and negative numbers fail.
  auto whole = [](const nlohmann::json& v, std::uint64_t max) -> std::optional<std::uint64_t> {
    // The parser stores 2.0 as a floating-point number and -1 as a signed one, so neither passes.
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::nullopt;
    return n;
  };
  const auto v = whole(j["v"], 0xFFFFFFFFu);
  // The limit is checked before the cast below: 70000 is refused here, where a cast to 16 bits
  // would turn it into 4464.
  const auto port = whole(j["port"], 0xFFFFu);
  const auto pid = whole(j["pid"], 0xFFFFFFFFu);
  if (!v || !port || !pid || !j["token"].is_string() || !j["app_version"].is_string()) return std::nullopt;
  BridgeFile f;
  f.v = static_cast<int>(*v);
  f.port = static_cast<std::uint16_t>(*port);
  f.token = j["token"].get<std::string>();
  f.pid = static_cast<std::int64_t>(*pid);
  f.app_version = j["app_version"].get<std::string>();
  // A version too large for int, such as 4294967295, has become -1 by now and fails the comparison
  // with kVersion.
  if (f.v != kVersion || f.port == 0 || f.token.empty()) return std::nullopt;
  return f;
}

bool tokens_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  // Differences are collected without leaving the loop early, so the time taken does not tell
  // where the first one is.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool remove_if_owned(const fs::path& dir, std::string_view token) {
  private_files::Folder folder;
  // open_folder returns a failure, so a value here means the folder could not be opened.
  if (private_files::open_folder(dir, folder, false)) return false;
  const auto text = private_files::read_in(folder, kFileName);
  if (!text) return false;
  const auto f = parse(*text);
  if (!f || !tokens_match(f->token, token)) return false;
  return private_files::remove_in(folder, kFileName);
}

void set_owner(const fs::path& dir, const std::string& token) {
  std::lock_guard lock(g_owner_mu);
  g_owner = std::make_pair(dir, token);
}

bool has_owner() {
  std::lock_guard lock(g_owner_mu);
  return g_owner.has_value();
}

void remove_owned_file() {
  std::optional<std::pair<fs::path, std::string>> owner;
  {
    std::lock_guard lock(g_owner_mu);
    // The swap empties the slot under the lock, so of two calls only one gets the owner; the file
    // work then runs with the lock released.
    owner.swap(g_owner);
  }
  if (owner) remove_if_owned(owner->first, owner->second);
}

}  // namespace bridge_file

