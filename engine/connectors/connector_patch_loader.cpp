/*
 * Turns a patch folder into bound connector tables in one pass. Data flows from the archive bytes
 * to their signature check, then to files held in memory, to digests, to open library handles and
 * last to the modules' bind functions. The archive is read from disk once, and every later step
 * works on that copy. Activation from the environment runs this path at most once per process and
 * shares its result through a guarded list.
 */
#include "connectors/connector_patch_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include "analysis/keyhub.hpp"
#include "connectors/connector_patch_abi.hpp"
#include "connectors/deckbridge.hpp"
#include "core/digest.hpp"

namespace connector_patch_loader {
namespace {

namespace fs = std::filesystem;

// The table comes from the library itself, so it is usable only while the handle stays open.
struct Opened {
  void* handle = nullptr;
  const connector_patch_abi::ConnectorTable* table = nullptr;
};

// Loads a module from its verified bytes through a sealed in-memory file.
Opened open_module(const std::string& name, const std::string& bytes) {
  // Sealing must be allowed at creation, or adding the seals below fails.
  const int fd = ::memfd_create(("zelto-patch-" + name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) throw LoadError("load_failed");
  std::size_t off = 0;
  // A write may take only part of the data: if 60 of 100 bytes go in, the next round offers the
  // remaining 40.
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw LoadError("load_failed");
    }
    off += static_cast<std::size_t>(n);
  }
  // The seals go on before the library is opened, so its contents can no longer change or be
  // resized, and the last seal stops the set from being altered.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    throw LoadError("load_failed");
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Opened o;
  // RTLD_NOW makes an unresolved function fail here instead of at its first call. The mapping
  // outlives the descriptor, which can therefore be closed at once.
  o.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!o.handle) throw LoadError("load_failed");
  auto fn = reinterpret_cast<connector_patch_abi::TableFunction>(::dlsym(o.handle, connector_patch_abi::kTableSymbol));
  o.table = fn ? fn() : nullptr;
  // The null test on the module name must come before the comparison, which reads it as a C
  // string.
  if (!o.table || o.table->version != connector_patch_abi::kTableVersion || !o.table->module ||
      name != o.table->module || !o.table->bind) {
    ::dlclose(o.handle);
    throw LoadError("load_failed");
  }
  return o;
}

std::mutex g_mu;
// Guarded by g_mu, as is the list below.
bool g_activated = false;
std::vector<std::string> g_active;

// The facade bindings that loaded patches installed. They stay in force for
// the rest of the process and are never restored, not even at exit, so they
// are held here (never destroyed) rather than dropped after `new`.
std::mutex g_kept_mu;
std::vector<keyhub::ScopedBindings*>* g_kept_bindings = new std::vector<keyhub::ScopedBindings*>;

}  // namespace

LoadedPatch load_patch_folder(const fs::path& folder, const std::optional<std::string>& key,
                              const patch_ids::PatchTarget& target) {
  if (!key) throw LoadError("no_patch_key");
  const auto archive = patch_archive::read_regular_file((folder / kArchiveName).string(), patch_archive::kMaxArchiveBytes);
  const auto signature =
      patch_archive::read_regular_file((folder / kSignatureName).string(), patch_archive::kMaxSignatureBytes);
  if (!archive || !signature) throw LoadError("unreadable");
  // Parsing starts only after this check, so the archive code below sees signed bytes alone.
  if (!patch_archive::verify_patch_signature(*archive, *signature, *key)) throw LoadError("signature_invalid");
  const auto opened = patch_archive::open_patch(*archive);
  // The top-level files, from the verified bytes; the walk bounds them.
  std::map<std::string, std::string> files;
  patch_archive::walk_entries(
      *opened.archive, opened.descriptor.rules, [](const std::vector<std::string>&) {},
      [&](const std::vector<std::string>& parts, patch_archive::ContentReader& content) -> std::uint64_t {
        std::string bytes;
        char buf[65536];
        for (std::size_t n; (n = content.read(buf, sizeof buf)) > 0;) bytes.append(buf, n);
        const std::uint64_t size = bytes.size();
        // Nested files are read to the end and counted too, but only names with a single part are
        // kept.
        if (parts.size() == 1) files[parts[0]] = std::move(bytes);
        return size;
      });
  const nlohmann::json& d = opened.descriptor.descriptor;
  // A missing or non-string id becomes empty text and goes through the same match as any other.
  const auto id_text = d.contains("patch_id") && d["patch_id"].is_string() ? d["patch_id"].get<std::string>() : "";
  const auto match = patch_ids::patch_id_matches_target(id_text, target);
  if (!match.matches) throw LoadError("patch_mismatch");
  // The lookup hashes the same in-memory bytes that are opened later; no value means the archive
  // has no such file.
  const auto modules = patch_archive::validate_descriptor(
      d, {id_text, match.seq}, target, [&](const std::string& file) -> std::optional<std::string> {
        auto it = files.find(file);
        if (it == files.end()) return std::nullopt;
        return digest::sha256_hex(it->second);
      });
  // Opening is kept apart from binding so that a failure leaves no table bound: if the third
  // module fails, the first two are closed and the error goes on.
  std::vector<Opened> loaded;
  try {
    for (const auto& m : modules) loaded.push_back(open_module(m.name, files.at(m.file)));
  } catch (...) {
    for (auto& o : loaded) ::dlclose(o.handle);
    throw;
  }
  // Every module is there: bind them all.
  deckbridge::install_readers([&](deckbridge::Readers& readers) {
    // Starting from the current bindings keeps the entries no module replaces. Modules bind in
    // list order, so a later one wins over an earlier one for the same entry.
    keyhub::Bindings facade = keyhub::bindings();
    for (const auto& o : loaded) o.table->bind(readers, facade);
    // The facade keeps the patched entries for the rest of the process.
    auto* kept = new keyhub::ScopedBindings(std::move(facade));
    std::lock_guard kept_lock(g_kept_mu);
    g_kept_bindings->push_back(kept);
  });
  LoadedPatch out{id_text, match.seq, {}};
  for (const auto& m : modules) out.modules.push_back(m.name);
  return out;
}

void activate_from_environment() {
  std::lock_guard lock(g_mu);
  if (g_activated) return;
  // Set before the attempt, so a refused patch is not tried again.
  g_activated = true;
  const char* dir = std::getenv(kEnvName);
  if (!dir || !*dir) return;
  try {
    const auto target = patch_ids::build_patch_target();
    if (!target) throw LoadError("patch_mismatch");
    g_active = load_patch_folder(dir, patch_archive::build_patch_public_key(), *target).modules;
  } catch (const std::exception& e) {
    g_active.clear();
    std::cerr << "zelto_cli: connector patch refused: " << errors::code_of(e, "load_failed") << "\n";
  }
}

std::vector<std::string> ACTIVE() {
  // Must run before the lock is taken, because it locks the same non-recursive mutex.
  activate_from_environment();
  std::lock_guard lock(g_mu);
  return g_active;
}

}  // namespace connector_patch_loader
