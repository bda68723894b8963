// The library reader bindings and the four DJ library adapters: discovery of
// a library's store files as a lease, and a load bracketed by two revisions
// of exactly those files.
#include <mutex>

#include "connectors/deckbridge.hpp"
#include "connectors/deckprobe.hpp"
#include "connectors/connector_text.hpp"

namespace deckbridge {

namespace {

// A function-local static is built on first use, so the mutex is ready even for a caller that runs
// during another file's static initialisation.
std::mutex& readers_mutex() {
  static std::mutex m;
  return m;
}

// Returns the one shared table by reference. Each caller in this file takes readers_mutex() first
// and keeps it held while it uses the reference.
Readers& bindings() {
  // The version probe is ours; the library readers bind themselves.
  static Readers r = [] {
    Readers init;
    init.installed_version = [](const std::string& brand) { return deckprobe::installed_version(brand); };
    return init;
  }();
  return r;
}

// A bound reader function, or the failure of a reader that cannot be loaded.
template <class F>
const F& need_binding(const F& f, const char* module, const char* name) {
  // An empty std::function tests false, so an unbound Serato reader fails here with
  // "deckshelf.load_serato_records is not available" instead of throwing std::bad_function_call
  // later. The reference returned below points into the caller's Readers, which must outlive it.
  if (!f) throw ModuleLoadError(std::string(module), std::string(module) + "." + name + " is not available");
  return f;
}

// Narrows a lease to the kind that one adapter reads. The result aliases the object inside the
// optional, so the lease has to stay alive for the whole load.
template <class L>
const L& lease_as(const std::optional<Lease>& lease, std::string_view brand, const char* message) {
  // The brand has to be compared as well as the type: Serato and djay both use ConnectorLease, so
  // the type alone would let one adapter open the other's store.
  if (!lease || lease_brand(*lease) != brand) throw std::invalid_argument(message);
  const L* typed = std::get_if<L>(&*lease);
  // A lease of the right brand but another kind cannot be read either.
  if (typed == nullptr) throw std::invalid_argument(message);
  return *typed;
}

// Turns a lease into the list of files its revision covers, each with a role and a format. Roles
// and order must be the same on every call, because validated_load compares two revisions built
// from this list.
std::vector<RevisionStore> stores_of(const Lease& lease) {
  std::vector<RevisionStore> stores;
  if (const auto* l = std::get_if<ConnectorLease>(&lease)) {
    // The name is lowered first, so "ROOT.sqlite" gets the role "root" as "root.sqlite" does.
    const bool root = connector_text::lower(l->store_path.filename().string()) == "root.sqlite";
    stores.push_back({root ? "root" : "master", l->store_path, "sqlite"});
  } else if (const auto* r = std::get_if<RekordboxLease>(&lease)) {
    stores.push_back({"master", r->master_path, "sqlite"});
    // The catalog counts only if discovery recorded it. A catalog that appears later is outside
    // this lease until the library is discovered again.
    if (r->anlz_path) stores.push_back({"anlz-catalog", *r->anlz_path, "sqlite"});
  } else if (const auto* c = std::get_if<CompositeConnectorLease>(&lease)) {
    for (std::size_t i = 0; i < c->store_paths.size(); ++i) {
      // The role carries the position in the lease, such as "database:0" and "database:1", so the
      // same files in another order give a different list.
      stores.push_back({"database:" + std::to_string(i), c->store_paths[i], "xml"});
    }
  } else {
    throw ConnectorProbeFailure("unsupported_schema");
  }
  return stores;
}

ConnectorSnapshot snapshot_of(std::string_view brand, const Lease& lease, std::string_view platform,
                              const std::function<std::vector<ConnectorRecord>()>& read) {
  // The revision stored in the snapshot is the one validated around this very read, not one
  // computed afterwards.
  auto [records, revision] = validated_load(lease, read);
  return build_connector_snapshot(brand, std::move(records), platform, revision);
}

}  // namespace

// Returns a copy, so a load runs without the lock and keeps its own set of functions even if
// another thread rebinds them meanwhile.
Readers readers() {
  std::lock_guard lock(readers_mutex());
  return bindings();
}

// The edit runs with the mutex held, and std::mutex is not recursive: the callback must not call
// readers(), install_readers() or create a ScopedReaders.
void install_readers(const std::function<void(Readers&)>& edit) {
  std::lock_guard lock(readers_mutex());
  edit(bindings());
}

// Swaps the whole table without merging, so a function left empty in the replacement is unbound
// for the scope. Nested scopes must end in reverse order, since each one puts back what it found.
ScopedReaders::ScopedReaders(Readers replacement) {
  std::lock_guard lock(readers_mutex());
  saved_ = std::exchange(bindings(), std::move(replacement));
}

ScopedReaders::~ScopedReaders() {
  std::lock_guard lock(readers_mutex());
  bindings() = std::move(saved_);
}

ConnectorRevision connector_revision_for_lease(const Lease& lease) {
  return connector_revision_v1(lease_brand(lease), stores_of(lease));
}

std::pair<std::vector<ConnectorRecord>, ConnectorRevision> validated_load(
    const Lease& lease, const std::function<std::vector<ConnectorRecord>()>& load_records) {
  // Taken before the reader opens anything, so that a write at any point during the read falls
  // between the two revisions.
  ConnectorRevision before = connector_revision_for_lease(lease);
  std::vector<ConnectorRecord> records;
  // The callback assigns to records and does not append, so running it again would replace the
  // earlier result instead of doubling it.
  read_confirming_damage([&] { records = load_records(); });
  const ConnectorRevision after = connector_revision_for_lease(lease);
  // Records read from a store that changed underneath may mix old and new state, so they are
  // dropped and the caller gets a failure.
  if (!(before == after)) throw ConnectorProbeFailure("changed_during_read");
  return {std::move(records), std::move(before)};
}

// ---- Serato ---------------------------------------------------------------------------------

std::optional<Lease> SeratoAdapter::discover(const Candidates& candidates) const {
  // The copy must be a named local: need_binding returns a reference into it.
  const auto r = readers();
  const auto found = need_binding(r.discover_serato_store, "deckshelf", "discover_serato_store")(candidates);
  if (!found) return std::nullopt;
  return Lease(ConnectorLease{std::string(brand), *found});
}

ConnectorSnapshot SeratoAdapter::load(const std::optional<Lease>& lease, std::string_view platform) const {
  // The binding is checked before the lease, so with both at fault the caller sees ModuleLoadError
  // and not the lease message.
  const auto r = readers();
  const auto& read = need_binding(r.load_serato_records, "deckshelf", "load_serato_records");
  const auto& l = lease_as<ConnectorLease>(lease, brand, "a discovered Serato lease is required");
  return snapshot_of(brand, *lease, platform, [&] { return read(l.store_path); });
}

// ---- rekordbox ------------------------------------------------------------------------------

std::optional<Lease> RekordboxAdapter::discover(const Candidates& candidates) const {
  const auto r = readers();
  const auto found = need_binding(r.discover_rekordbox_store, "deckshelf", "discover_rekordbox_store")(candidates);
  if (!found) return std::nullopt;
  // The catalog is looked for only in the directory that holds the master database.
  const std::filesystem::path catalog = found->parent_path() / std::string(kRekordboxAnalysisCatalog);
  std::error_code ec;
  // The error_code overload does not throw. A path that cannot be examined counts as no catalog,
  // and discovery still yields a lease.
  const bool has_catalog = std::filesystem::exists(catalog, ec) && !ec;
  return Lease(RekordboxLease(std::string(brand), *found,
                              has_catalog ? std::optional<std::filesystem::path>(catalog) : std::nullopt));
}

ConnectorSnapshot RekordboxAdapter::load(const std::optional<Lease>& lease, std::string_view platform) const {
  const auto r = readers();
  const auto& read = need_binding(r.load_rekordbox_records, "deckshelf", "load_rekordbox_records");
  const auto& l = lease_as<RekordboxLease>(lease, brand, "a discovered Rekordbox lease is required");
  // The reader gets the platform as given; empty means the running system.
  const std::string plat(platform);
  return snapshot_of(brand, *lease, plat, [&] { return read(l.master_path, l.anlz_path, plat); });
}

// ---- djay -----------------------------------------------------------------------------------

std::optional<Lease> DjayAdapter::discover(const Candidates& candidates) const {
  const auto r = readers();
  const auto found = need_binding(r.discover_djay_store, "deckshelf", "discover_djay_store")(candidates);
  if (!found) return std::nullopt;
  return Lease(ConnectorLease{std::string(brand), *found});
}

ConnectorSnapshot DjayAdapter::load(const std::optional<Lease>& lease, std::string_view platform,
                                    const std::vector<std::string>& file_paths) const {
  const auto r = readers();
  const auto& read = need_binding(r.load_djay_records, "djay_vault", "load_djay_records");
  const auto& l = lease_as<ConnectorLease>(lease, brand, "a discovered djay lease is required");
  // Lives outside the callback because snapshot_of passes on records only; the counts have to
  // leave by this side channel.
  std::optional<std::map<std::string, std::int64_t>> skipped;
  ConnectorSnapshot snap = snapshot_of(brand, *lease, platform, [&] {
    DjayRecords got = read(l.store_path, file_paths);
    skipped = std::move(got.skipped);
    // The explicit move is needed: a member of a local object is not moved implicitly on return,
    // so the vector would be copied.
    return std::move(got.records);
  });
  std::map<std::string, std::int64_t> counts = skipped.value_or(std::map<std::string, std::int64_t>{});
  std::int64_t conflicting = 0, undecodable = 0;
  // Conflicting duplicates are taken out before the rest is summed. With conflicting_duplicate 2,
  // malformed 3 and unsupported_schema 1, the counters become 2 conflicting and 3 + 1 = 4
  // undecodable.
  if (auto it = counts.find("conflicting_duplicate"); it != counts.end()) {
    conflicting = it->second;
    counts.erase(it);
  }
  for (const auto& [reason, n] : counts) undecodable += n;
  snap.performance().records_conflicting = conflicting;
  snap.performance().records_undecodable = undecodable;
  return snap;
}

// ---- VirtualDJ ------------------------------------------------------------------------------

std::optional<Lease> VirtualDjAdapter::discover(const std::vector<std::string>& file_paths,
                                                const Candidates& candidates) const {
  const auto r = readers();
  auto found = need_binding(r.discover_virtualdj_stores, "deckshelf", "discover_virtualdj_stores")(file_paths, candidates);
  // An empty list means no library, so a lease made by discovery holds at least one database.
  if (found.empty()) return std::nullopt;
  return Lease(CompositeConnectorLease{std::string(brand), std::move(found)});
}

ConnectorSnapshot VirtualDjAdapter::load(const std::optional<Lease>& lease, std::string_view platform) const {
  const auto r = readers();
  const auto& read = need_binding(r.load_virtualdj_records, "deckshelf", "load_virtualdj_records");
  const auto& l = lease_as<CompositeConnectorLease>(lease, brand, "a discovered VirtualDJ lease is required");
  return snapshot_of(brand, *lease, platform, [&] {
    // One database at a time, each read to its end before the next opens.
    std::vector<ConnectorRecord> all;
    // Lease order is kept in the combined list, and it matters: where databases share a file, the
    // record that comes first is the one the snapshot keeps.
    for (const auto& store : l.store_paths) {
      auto part = read(store);
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return all;
  });
}

}  // namespace deckbridge
