// Connector patch fixtures made at test time: a minisign key pair (libsodium),
// signatures over bytes, ZIP archives in memory (libzip) with chosen entry
// kinds and modes, and a well-formed patch around the patched test module.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/patch_ids.hpp"

namespace patch_fixture {

struct KeyPair {
  std::string public_key_text;  // Base64 of a minisign public-key file
  std::array<unsigned char, 64> secret{};
  std::array<unsigned char, 8> key_id{};
};

KeyPair make_key_pair();

inline constexpr const char* kDefaultTrustedComment = "timestamp:0\tfile:patch.zip";

// Base64 of a minisign signature file over `data`: pre-hashed ("ED") unless
// `legacy`, then the non-pre-hashed form ("Ed"); the key signs
// `trusted_comment` with it.
std::string sign(const KeyPair& key, const std::string& data, bool legacy = false,
                 const std::string& trusted_comment = kDefaultTrustedComment);

// The trusted comment of a release package of `version`, as a release is
// signed: minisign's fields and the release's "version:" field.
std::string release_comment(const std::string& version);

// A key made by the minisign program itself (without a password, in
// `folder`), and its Base64 public-key file.
struct MinisignKey {
  std::filesystem::path secret_file;
  std::string public_key_text;
};
MinisignKey minisign_key(const std::filesystem::path& folder);

// Base64 of the signature file that the minisign program writes for the
// file `data_file` with `trusted_comment` (minisign -S -t).
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& data_file,
                          const std::string& trusted_comment);

struct Entry {
  std::string name;
  std::string content;
  std::optional<std::uint32_t> unix_mode{};  // st_mode put in the external attributes
  bool store{false};                     // stored instead of deflated
};

// An archive of the entries in order.
std::string make_zip(const std::vector<Entry>& entries);

// The bytes of the patched `deckprobe` test module.
std::string test_module_bytes();

// A descriptor for `id` declaring `modules` as {name, file, sha256}.
nlohmann::json descriptor(const std::string& id, std::uint64_t seq, const patch_ids::PatchTarget& target,
                          const nlohmann::json& modules);

// The id of a patch with `seq` for `target`.
std::string patch_id(std::uint64_t seq, const patch_ids::PatchTarget& target);

// A well-formed patch: descriptor plus the test module as deckprobe.so.
struct Patch {
  std::string id;
  std::uint64_t seq = 0;
  std::string archive;
  std::string signature;
};
Patch good_patch(const KeyPair& key, std::uint64_t seq, const patch_ids::PatchTarget& target);

// The entries of a well-formed patch (for variations).
std::vector<Entry> good_entries(const std::string& id, std::uint64_t seq, const patch_ids::PatchTarget& target);

// How many mappings of libraries loaded from a patch (a "zelto-patch-"
// in-memory file) this process has (read from /proc/self/maps).
int patch_code_mappings();

}  // namespace patch_fixture
