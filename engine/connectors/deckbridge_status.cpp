// Connector status records ("zelto.connector-status@1"): discovery and a
// readiness probe per DJ program, and the classification of any failure
// into one of the eight public codes.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <tuple>

#include "connectors/cipherdb.hpp"
#include "connectors/deckbridge.hpp"
#include "connectors/connector_text.hpp"
#include "core/held_files.hpp"
#include "core/textfmt.hpp"

namespace deckbridge {

constexpr int kSqliteNotADatabase = 26;  // SQLITE_NOTADB
constexpr int kSqliteBusy = 5;            // SQLITE_BUSY
constexpr int kSqliteLocked = 6;          // SQLITE_LOCKED
constexpr int kSqliteProtocol = 15;       // SQLITE_PROTOCOL
constexpr int kSqliteReadonlyRollback = 8 | (3 << 8);  // SQLITE_READONLY_ROLLBACK
constexpr int kSqliteCorrupt = 11;        // SQLITE_CORRUPT
constexpr int kSqliteIoErr = 10;          // SQLITE_IOERR
constexpr int kSqliteIoErrRead = kSqliteIoErr | (1 << 8);        // SQLITE_IOERR_READ
constexpr int kSqliteIoErrShortRead = kSqliteIoErr | (2 << 8);   // SQLITE_IOERR_SHORT_READ
constexpr int kSqliteIoErrCorruptFs = kSqliteIoErr | (33 << 8);  // SQLITE_IOERR_CORRUPTFS

// A database error that says another program holds the library right now
// (busy, locked), not that it is damaged or changed. SQLite answers
// "locking protocol" to a reader of a library in write-ahead-log mode that
// another connection kept from the log's index for all of SQLite's own
// tries (one in the middle of opening the index holds it so).
bool library_held(int result_code) {
  const int primary = result_code & 0xFF;
  return primary == kSqliteBusy || primary == kSqliteLocked || primary == kSqliteProtocol;
}

bool read_failed(int result_code) {
  return result_code == kSqliteIoErrRead || result_code == kSqliteIoErrShortRead || result_code == kSqliteIoErrCorruptFs;
}

std::optional<std::filesystem::path> failed_read(std::exception_ptr error, const std::filesystem::path& library) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const held_files::ReadFailure& e) {
    return e.path1().empty() ? library : e.path1();
  } catch (const StoreSqliteError& e) {
    if (read_failed(e.result_code())) return library;
  } catch (const errors::Error& e) {
    return failed_read(e.cause(), library);
  } catch (...) {
  }
  return std::nullopt;
}

bool looks_damaged(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const StoreSqliteError& e) {
    const int primary = e.result_code() & 0xFF;
    return primary == kSqliteCorrupt || primary == kSqliteNotADatabase;
  } catch (const cipherdb::CipherError& e) {
    return e.code() == "damaged";
  } catch (const ConnectorProbeFailure& e) {
    return e.code() == "malformed" && looks_damaged(e.cause());
  } catch (...) {
  }
  return false;
}

namespace {

std::string_view store_label(std::string_view brand) {
  if (brand == kSerato) return "master.sqlite";
  if (brand == kRekordbox) return "master.db";
  if (brand == kVirtualDj) return "database.xml";
  if (brand == kDjay) return "MediaLibrary.db";
  return "connector store";
}

template <class F>
const F& need(const F& f, const char* module, const char* name) {
  if (!f) throw ModuleLoadError(std::string(module), std::string(module) + "." + name + " is not available");
  return f;
}

std::optional<std::string> software_version(const Readers& r, std::string_view brand) {
  try {
    if (!r.installed_version) return std::nullopt;
    return r.installed_version(std::string(brand));
  } catch (...) {
    return std::nullopt;
  }
}

nlohmann::ordered_json status(const Readers& r, std::string_view brand, std::string_view state,
                              std::optional<std::string_view> code = std::nullopt, bool store = false,
                              std::optional<std::int64_t> track_count = std::nullopt,
                              const std::vector<std::string>& warnings = {}) {
  const auto& capabilities = need(r.dj_capabilities, "deckshelf", "dj_capabilities");
  nlohmann::ordered_json rec;
  rec["schema"] = kStatusSchema;
  rec["brand"] = brand;
  rec["state"] = state;
  rec["code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json();
  const auto message = code ? error_message(*code) : std::nullopt;
  rec["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json();
  rec["capabilities"] = capabilities(brand);
  if (store) {
    rec["store"] = nlohmann::ordered_json{{"label", store_label(brand)}};
  } else {
    rec["store"] = nullptr;
  }
  rec["track_count"] = track_count ? nlohmann::ordered_json(*track_count) : nlohmann::ordered_json();
  rec["retryable"] = code && (*code == "permission_denied" || *code == "changed_during_read" || *code == "io_error" ||
                              *code == "library_busy");
  rec["warnings"] = warnings;
  const auto version = software_version(r, brand);
  rec["software_version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json();
  return rec;
}

bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// The public code of a failure, by the first family it belongs to; none for
// a module-loading failure. Every reader's failure is classified here, so
// that damage met on any path of a read is answered as damage.
std::optional<std::string> classify(const std::exception_ptr& error, bool& unexpected) {
  unexpected = false;
  try {
    std::rethrow_exception(error);
  } catch (const ConnectorProbeFailure& e) {
    return e.code();
  } catch (const held_files::NotRegularFile&) {
    // A library's file, or a file SQLite would open beside it, that is not a regular file.
    return "unreadable";
  } catch (const held_files::ReadFailure&) {
    return "io_error";  // the disk failed a read: to be tried again
  } catch (const std::system_error& e) {
    if (is_permission_error(e.code())) return "permission_denied";
  } catch (const StoreSqliteError& e) {
    if (library_held(e.result_code())) return "library_busy";
    // The disk failed a read (or another call of SQLite's on the files): to be tried again.
    if ((e.result_code() & 0xFF) == kSqliteIoErr) return "io_error";
    // A journal became hot beside it after the reader looked for one.
    if (e.result_code() == kSqliteReadonlyRollback) return "changed_during_read";
    return (e.result_code() & 0xFF) == kSqliteNotADatabase ? "unreadable" : "malformed";
  } catch (const StoreXmlError&) {
    return "malformed";
  } catch (const cipherdb::CipherError& e) {
    // Met anywhere in a read of an encrypted library: a key that does not
    // open it, or damage (a page failing its check, settings it cannot use).
    if (e.code() == "unlock_failed") return "unlock_failed";
    if (e.code() == "damaged" || e.code() == "malformed") return "malformed";
  } catch (const ModuleLoadError&) {
    return std::nullopt;
  } catch (const errors::Error& e) {
    if (e.code() == "permission_denied") return "permission_denied";
    if (e.code() == "module_unavailable") return std::nullopt;
  } catch (...) {
  }
  unexpected = true;
  return "io_error";
}

thread_local Notes* t_notes = nullptr;
// The databases the current reading of read_confirming_damage reads.
thread_local std::vector<std::filesystem::path>* t_databases = nullptr;

}  // namespace

Notes::Notes() : outer_(std::exchange(t_notes, this)) {}
Notes::~Notes() { t_notes = outer_; }

void note(std::string_view warning) {
  if (!t_notes) return;
  if (std::find(t_notes->notes_.begin(), t_notes->notes_.end(), warning) == t_notes->notes_.end())
    t_notes->notes_.emplace_back(warning);
}

void note_unreadable(UnreadablePlaylist playlist) {
  note(kUnreadablePlaylists);
  if (t_notes) t_notes->unreadable_.push_back(std::move(playlist));
}

void note_left_out(std::size_t count) {
  if (count == 0) return;
  note(kPlaylistsOverLimit);
  if (t_notes) t_notes->left_out_ += count;
}

void reading_database(const std::filesystem::path& database) {
  if (t_databases && std::find(t_databases->begin(), t_databases->end(), database) == t_databases->end())
    t_databases->push_back(database);
}

std::exception_ptr as_the_disk_answers(std::exception_ptr failure, const std::vector<std::filesystem::path>& databases) {
  if (!looks_damaged(failure)) return failure;
  for (const auto& database : databases) {
    if (const auto refused = held_files::refused_read(database))
      return std::make_exception_ptr(held_files::ReadFailure(refused->path, refused->err));
  }
  return failure;
}

void read_confirming_damage(const std::function<void()>& read) {
  // What the current notes held before the first reading: a second reading
  // says its own notes, not the first one's again.
  Notes* const notes = t_notes;
  using Said = std::tuple<std::vector<std::string>, std::vector<UnreadablePlaylist>, std::size_t>;
  const Said said = notes ? Said(notes->notes_, notes->unreadable_, notes->left_out_) : Said();
  // The databases both readings read.
  std::vector<std::filesystem::path> databases;
  struct Scope {
    std::vector<std::filesystem::path>* outer;
    ~Scope() { t_databases = outer; }
  } scope{std::exchange(t_databases, &databases)};
  std::exception_ptr first;
  try {
    read();
    return;
  } catch (...) {
    first = std::current_exception();
    if (!looks_damaged(first) && !failed_read(first, {})) throw;
  }
  if (notes) std::tie(notes->notes_, notes->unreadable_, notes->left_out_) = said;
  try {
    read();
  } catch (...) {
    const std::exception_ptr second = std::current_exception();
    if (looks_damaged(first) && looks_damaged(second)) {
      const std::exception_ptr refused = as_the_disk_answers(second, databases);
      if (refused == second) throw;
      throw ConnectorProbeFailure("io_error", refused);
    }
    if (looks_damaged(second) || failed_read(second, {})) throw ConnectorProbeFailure("io_error", second);
    throw;
  }
}

std::string normalize_brand(std::string_view brand) {
  std::string out;
  for (char c : connector_text::lower(textfmt::strip(brand))) {
    if (c != '_' && c != '-') out.push_back(c);
  }
  return out;
}

nlohmann::ordered_json connector_error_status(std::string_view brand, const std::exception_ptr& error) {
  const Readers r = readers();
  bool unexpected = false;
  const auto code = classify(error, unexpected);
  if (!code) {
    nlohmann::ordered_json rec = status(r, brand, "error", "dependency_missing");
    if (auto name = missing_dependency_module(error)) rec["missing_module"] = *name;
    return rec;
  }
  if (unexpected) {
    // Kept as "io_error" on the wire; the real failure goes to the log.
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = errors::describe(e);
    } catch (...) {
    }
    std::cerr << "connector " << brand << ": unexpected failure reported as io_error: " << what << std::endl;
  }
  return status(r, brand, "error", *code);
}

nlohmann::ordered_json connector_status(std::string_view brand_in, const std::vector<std::string>& file_paths,
                                        const Candidates& candidates) {
  const Readers r = readers();
  // The readers' module must be there; its absence reaches the caller.
  need(r.dj_capabilities, "deckshelf", "dj_capabilities");
  const std::string brand = normalize_brand(brand_in);
  try {
    if (brand == kSerato || brand == kRekordbox || brand == kDjay) {
      const auto& discover =
          brand == kSerato ? need(r.discover_serato_store, "deckshelf", "discover_serato_store")
          : brand == kRekordbox ? need(r.discover_rekordbox_store, "deckshelf", "discover_rekordbox_store")
                                : need(r.discover_djay_store, "deckshelf", "discover_djay_store");
      const auto found = discover(candidates);
      // The djay reader is loaded right after discovery, whatever it found.
      if (brand == kDjay) need(r.probe_djay_readiness, "djay_vault", "probe_djay_readiness");
      if (!found) return status(r, brand, "not_found");
      const auto& probe = brand == kSerato      ? need(r.probe_serato_readiness, "deckshelf", "probe_serato_readiness")
                          : brand == kRekordbox ? need(r.probe_rekordbox_readiness, "deckshelf", "probe_rekordbox_readiness")
                                                : r.probe_djay_readiness;
      Notes notes;
      Readiness readiness{};
      read_confirming_damage([&] { readiness = probe(*found); });
      const auto [count, has_rows] = readiness;
      std::vector<std::string> warnings;
      if (has_rows && count == 0) warnings.emplace_back(kNoUsablePathRecords);
      warnings.insert(warnings.end(), notes.taken().begin(), notes.taken().end());
      return status(r, brand, count != 0 ? "ready" : "empty", std::nullopt, true, count, warnings);
    }
    if (brand == kVirtualDj) {
      const auto found =
          need(r.discover_virtualdj_stores, "deckshelf", "discover_virtualdj_stores")(file_paths, candidates);
      if (found.empty()) return status(r, brand, "not_found");
      const auto [count, has_rows] = need(r.probe_virtualdj_readiness, "deckshelf", "probe_virtualdj_readiness")(found);
      std::vector<std::string> warnings;
      if (has_rows && count == 0) warnings.emplace_back(kNoUsablePathRecords);
      return status(r, brand, count != 0 ? "ready" : "empty", std::nullopt, true, count, warnings);
    }
    throw ConnectorProbeFailure("unsupported_schema");
  } catch (const std::exception&) {
    return connector_error_status(brand, std::current_exception());
  }
}

}  // namespace deckbridge
