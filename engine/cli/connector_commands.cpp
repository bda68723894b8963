#include "cli/connector_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <openssl/evp.h>
#include <span>

#include "analysis/keyhub.hpp"
#include "cli/contract_checks.hpp"
#include "cli/contracts.hpp"
#include "cli/module_loading.hpp"
#include "connectors/connector_patch_loader.hpp"
#include "connectors/deckshelf.hpp"
#include "connectors/deckshelf_playlists.hpp"
#include "connectors/deckshelf_rekordbox.hpp"
#include "connectors/deckshelf_serato.hpp"
#include "core/textfmt.hpp"

namespace connector_commands {

using contract_checks::_bounded_string;
using contract_checks::_contract_invalid;
using contract_checks::member;
using module_loading::ModuleUnavailable;

namespace {

[[noreturn]] void unavailable(const char* module) { throw ModuleUnavailable(module); }

// The connector session layer's names in the analysis facade.
constexpr std::string_view kConnectorLayerNamesList[] = {
    "RekordboxAdapter",       "SeratoAdapter",   "VirtualDjAdapter",         "DjayAdapter",
    "connector_error_status", "connector_status", "connector_revision_for_lease", "missing_dependency_module"};
constexpr std::span<const std::string_view> kConnectorLayerNames{kConnectorLayerNamesList};

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return p->string();
}

// The components behind the rekordbox connector that this build links, each
// with a check that it is usable: the analysis-file tag parser, SQLCipher
// (it answers with its version) and the engine's layer over it (OpenSSL must
// offer AES-256-CBC and the HMAC digests, for the key derivation and the
// journal page check).
bool component_usable(std::string_view component) {
  if (component == "rekordbox_gridfile") return true;
  if (component == "sqlcipher") return !cipherdb::sqlcipher_version().empty();
  if (component == "cipherdb") {
    return EVP_get_cipherbyname("aes-256-cbc") != nullptr && EVP_get_digestbyname("sha512") != nullptr &&
           EVP_get_digestbyname("sha1") != nullptr;
  }
  throw ModuleUnavailable(std::string(component));
}

bool has_entry(std::string_view component, std::string_view entry) {
  if (!component_usable(component)) throw ModuleUnavailable(std::string(component));
  if (component == "rekordbox_gridfile") return entry == "read_anlz_bpm";
  if (component == "sqlcipher") return entry == "sqlite3_key";
  return entry == "Connection::open";
}

// Loads a connector module: the modules linked into this build load when
// their functions are bound; the djay reader binds itself when it is built.
void load_connector_module(std::string_view module) {
  const deckbridge::Readers r = deckbridge::readers();
  if (module == "deckshelf") {
    if (!r.load_serato_records || !r.load_rekordbox_records || !r.load_virtualdj_records) {
      throw ModuleUnavailable("deckshelf");
    }
  } else if (module == "djay_vault") {
    if (!r.probe_djay_readiness || !r.load_djay_records) throw ModuleUnavailable("djay_vault");
  } else if (module == "deckprobe") {
    if (!r.installed_version) throw ModuleUnavailable("deckprobe");
  } else if (module == "deckbridge") {
    keyhub::require(keyhub::bindings(), kConnectorLayerNames);
  } else if (module == "rekordbox_gridfile" || module == "cipherdb" || module == "sqlcipher") {
    if (!component_usable(module)) throw ModuleUnavailable(std::string(module));
  } else {
    throw ModuleUnavailable(std::string(module));
  }
}

Collaborators shipped_bindings() {
  Collaborators c;
  c.connector_status = [](const std::string& brand, const std::vector<std::string>& file_paths) -> Json {
    return keyhub::bindings().connector_status(brand, file_paths, std::nullopt);
  };
  c.connector_error_status = [](const std::string& brand, std::exception_ptr error) -> Json {
    return keyhub::bindings().connector_error_status(brand, error);
  };
  c.discover_rekordbox_store = [] { return path_text(deckshelf::discover_rekordbox_store()); };
  c.discover_serato_store = [] { return path_text(deckshelf::discover_serato_store()); };
  c.discover_djay_store = [] { return path_text(deckshelf::discover_djay_store()); };
  c.rekordbox_playlists = [](const std::string& store) { return deckshelf::to_json(deckshelf::rekordbox_playlists(store)); };
  c.serato_playlists = [](const std::string& store) { return deckshelf::to_json(deckshelf::serato_playlists(store)); };
  c.djay_playlists = [](const std::string& store) { return deckshelf::to_json(deckshelf::djay_playlists(store)); };
  c.virtualdj_list_dirs = [] {
    std::vector<std::string> out;
    for (const auto& dir : deckshelf::virtualdj_list_dirs()) out.push_back(dir.string());
    return out;
  };
  c.virtualdj_lists = [](const std::vector<std::string>& folders) {
    return deckshelf::to_json(deckshelf::virtualdj_lists({folders.begin(), folders.end()}));
  };
  // The database reader is there when its opener is bound.
  c.rekordbox_master_api = [] {
    if (!deckshelf::rekordbox_master_api().open) unavailable("deckshelf");
  };
  c.load_entry = has_entry;
  c.load_module = load_connector_module;
  c.active_patch_modules = [] { return connector_patch_loader::ACTIVE(); };
  c.missing_dependency_module = [](std::exception_ptr error) {
    if (auto name = module_loading::missing_dependency_module(error)) return name;
    return keyhub::bindings().missing_dependency_module(error);
  };
  return c;
}


Json done_event(std::size_t total) {
  Json done = Json::object();
  done["event"] = "done";
  done["total"] = total;
  return done;
}

// A list of distinct texts, each one of `allowed`; at most `max_items` items.
template <std::size_t N>
std::vector<std::string> brand_list(const Json& brands, const std::array<std::string_view, N>& allowed,
                                    std::size_t max_items) {
  if (!brands.is_array() || brands.empty() || brands.size() > max_items) _contract_invalid();
  std::vector<std::string> out;
  for (const Json& item : brands) {
    if (!item.is_string() || !contract_checks::one_of(item.get_ref<const std::string&>(), allowed)) {
      _contract_invalid();
    }
    out.push_back(item.get<std::string>());
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (std::find(out.begin() + static_cast<std::ptrdiff_t>(i) + 1, out.end(), out[i]) != out.end()) {
      _contract_invalid();
    }
  }
  return out;
}

}  // namespace

binding_slot::Slot<Collaborators>& collaborator_slot() {
  static binding_slot::Slot<Collaborators> slot{shipped_bindings()};
  return slot;
}

Collaborators collaborators() { return collaborator_slot().get(); }

void cmd_connector_status(const std::string& request_file, const event_output::EmitFn& emit) {
  const Json request = contracts::_read_contract(request_file, contracts::CONNECTOR_STATUS_REQUEST_SCHEMA);
  const std::vector<std::string> brands = brand_list(member(request, "brands"), contract_checks::CONNECTOR_BRANDS,
                                                     contract_checks::CONNECTOR_BRANDS.size());
  const Json file_paths_json = contract_checks::has_member(request, "file_paths") ? member(request, "file_paths")
                                                                                   : Json::array();
  if (!file_paths_json.is_array() || file_paths_json.size() > contract_checks::MAX_CONTRACT_ITEMS) {
    _contract_invalid();
  }
  std::vector<std::string> file_paths;
  file_paths.reserve(file_paths_json.size());
  for (const Json& path : file_paths_json) file_paths.push_back(contract_checks::_contract_path(path).get<std::string>());

  const Collaborators bound = collaborators();
  std::vector<Json> events;
  for (const std::string& brand : brands) {
    Json event = Json::object();
    event["event"] = "connector_status";
    event["schema"] = contracts::CONNECTOR_STATUS_SCHEMA;
    event["status"] = bound.connector_status(brand, file_paths);
    events.push_back(std::move(event));
  }
  events.push_back(done_event(brands.size()));
  emit(events);
}

std::pair<std::string, Json> _dj_playlists(const std::string& brand) {
  const Collaborators bound = collaborators();
  if (brand == "rekordbox") {
    const auto store = bound.discover_rekordbox_store();
    if (!store || store->empty()) return {"not_found", Json::array()};
    return {"ready", bound.rekordbox_playlists(*store)};
  }
  if (brand == "serato") {
    const auto store = bound.discover_serato_store();
    if (!store || store->empty()) return {"not_found", Json::array()};
    // Only the "master.sqlite" database holds the crates (letter case aside).
    const std::string name = std::filesystem::path(*store).filename().string();
    if (textfmt::to_lower(name) != "master.sqlite") return {"not_found", Json::array()};
    return {"ready", bound.serato_playlists(*store)};
  }
  if (brand == "djay") {
    const auto store = bound.discover_djay_store();
    if (!store || store->empty()) return {"not_found", Json::array()};
    return {"ready", bound.djay_playlists(*store)};
  }
  std::vector<std::string> kept;
  for (const std::string& folder : bound.virtualdj_list_dirs()) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::path(folder) / "MyLists", ec)) kept.push_back(folder);
  }
  if (kept.empty()) return {"not_found", Json::array()};
  return {"ready", bound.virtualdj_lists(kept)};
}

void cmd_dj_playlists(const std::string& request_file, const event_output::EmitFn& emit) {
  const Json request = contracts::_read_contract(request_file, contracts::DJ_PLAYLISTS_REQUEST_SCHEMA);
  const std::vector<std::string> brands =
      brand_list(member(request, "brands"), PLAYLIST_BRANDS, contract_checks::MAX_CONTRACT_ITEMS);

  std::vector<Json> events;
  for (const std::string& brand : brands) {
    std::string state;
    Json playlists;
    Json code = nullptr;
    deckbridge::Notes notes;
    try {
      deckbridge::read_confirming_damage([&] { std::tie(state, playlists) = _dj_playlists(brand); });
    } catch (...) {
      state = "error";
      playlists = Json::array();
      code = member(collaborators().connector_error_status(brand, std::current_exception()), "code");
    }
    Json event = Json::object();
    event["event"] = "dj_playlists";
    event["brand"] = brand;
    event["state"] = state;
    event["code"] = code;
    event["playlists"] = std::move(playlists);
    // What the reader found worth saying of a library it read, and the
    // playlists it found and could not read, by name.
    if (!notes.taken().empty()) event["warnings"] = notes.taken();
    // A listing cut at its bound: how many playlists it left out.
    if (notes.left_out() > 0) event["playlists_left_out"] = notes.left_out();
    if (!notes.unreadable().empty()) {
      Json unreadable = Json::array();
      for (const auto& p : notes.unreadable()) unreadable.push_back({{"id", p.id}, {"name", p.name}, {"folder", p.folder}});
      event["unreadable_playlists"] = std::move(unreadable);
    }
    events.push_back(std::move(event));
  }
  events.push_back(done_event(brands.size()));
  emit(events);
}

int cmd_selfcheck_deps(const event_output::EmitFn& emit) {
  const Collaborators bound = collaborators();
  Json event = Json::object();
  event["event"] = "selfcheck_deps";
  event["ok"] = true;

  // Each check: the component to blame when an entry is missing (none for
  // the database reader), and the check itself (false: entry missing).
  std::vector<std::pair<std::optional<std::string>, std::function<bool()>>> checks;
  checks.emplace_back(std::nullopt, [&] {
    bound.rekordbox_master_api();
    return true;
  });
  for (const auto& [component, entry] : SELFCHECK_IMPORTS) {
    checks.emplace_back(std::string(component), [&bound, component = component, entry = entry] {
      return bound.load_entry(component, entry);
    });
  }
  for (const auto& [blame, check] : checks) {
    std::optional<std::string> missing;
    bool failed = false;
    try {
      if (!check()) {
        failed = true;
        missing = blame;
      }
    } catch (const ModuleUnavailable&) {
      failed = true;
      missing = bound.missing_dependency_module(std::current_exception());
    }
    if (failed) {
      event["ok"] = false;
      if (missing) event["missing_module"] = *missing;
      break;
    }
  }
  emit(std::vector<Json>{event});
  return event["ok"].get<bool>() ? 0 : 1;
}

int cmd_selfcheck_connectors(const event_output::EmitFn& emit) {
  const Collaborators bound = collaborators();
  std::vector<std::string> patched;
  try {
    patched = bound.active_patch_modules();
  } catch (...) {
    patched.clear();
  }
  std::vector<std::string> failed;
  for (std::string_view module : SELFCHECK_CONNECTOR_MODULES) {
    try {
      bound.load_module(module);
    } catch (...) {
      failed.emplace_back(module);
    }
  }
  std::sort(patched.begin(), patched.end());
  Json event = Json::object();
  event["event"] = "selfcheck_connectors";
  event["ok"] = failed.empty();
  event["patched"] = patched;
  event["failed"] = failed;
  emit(std::vector<Json>{event});
  return failed.empty() ? 0 : 1;
}

}  // namespace connector_commands
