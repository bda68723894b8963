// The file layer under every SQLCipher connection of the engine (a VFS of
// SQLite's that wraps SQLCipher's unix one, as SQLite's own shims do): it
// sees a database's hot rollback journal before SQLCipher's pager plays it
// back, so that no connection of the engine ever plays back, deletes or
// truncates a journal whose records it cannot check.
//
// SQLCipher's pager meets a hot journal whenever it takes its shared lock
// (the first read after an open, after waiting in its busy handler, at any
// later transaction): it takes the exclusive lock and opens the journal
// read-write without creating it, then plays it back, taking a record whose
// checksum fails as a torn end. Its checksums are over the page as it lies
// in the journal (encrypted); another program's encrypting layer below its
// pager (the multiple-ciphers build of SQLite) sums them over the plain
// page, and SQLCipher would then write no page back and delete the journal,
// leaving the database half written. At that open, under the exclusive lock
// the pager holds, the journal is read and judged by rollback_journal's one
// rule of what a journal means:
//   - records that pass as they lie: SQLCipher plays them back itself;
//   - records that pass over the plain page (given the connection's keys):
//     the engine plays them back here, through the files SQLCipher's unix
//     layer holds (never another descriptor of the library, whose POSIX
//     locks would go with it), syncs the database, then finishes the
//     journal as SQLite finishes one it keeps (its header zeroed, synced);
//     SQLCipher then finds nothing to play back and ends it in its own
//     journal mode;
//   - anything rollback_journal refuses (a synced record damaged in every
//     form, a super-journal, a page size that is not the database's,
//     something other than a plain file): the open fails, with every byte of
//     the library and its journal as it was, and the connection's next
//     failure says why (take_refusal).
// Every open of a journal, the pager's first look at it (read-only, for its
// first byte, under its shared lock) included, meets something other than
// a plain file under the journal's name (a link, a FIFO, a device) with a
// failed open at once, never followed and never waited on: a read-only
// connection then fails with that refusal, one that can write fails at its
// playback's open.
//
// Every other file operation goes to the wrapped VFS unchanged.
//
// Stacking, for tests: vfs_name(base) registers a guard over any registered
// VFS (a fault-injecting one under it), and cipherdb::ScopedVfs opens the
// engine's connections through another VFS (one that wraps this guard, over
// it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/rollback_journal.hpp"

namespace journal_guard {

// The guard over the VFS named "unix".
inline constexpr const char* kVfsName = "zelto-journal-guard";
// The URI parameter of a database's open that names its connection's
// context (register_context).
inline constexpr const char* kContextParameter = "zelto_guard";

// Registers, once, a guard over the VFS named `base` and returns the guard's
// name: kVfsName over "unix", kVfsName + "/" + base over any other. Throws
// std::runtime_error when no VFS of that name is registered.
const char* vfs_name(const std::string& base = "unix");

// What the guard knows of a connection's database: its page size, and the
// plain form of its pages (for an encrypted database, its keys), to check
// records summed over the plain page.
struct Context {
  std::optional<std::uint32_t> page_size;  // bytes
  rollback_journal::PlainPage plain_page;
};

// Makes a context known to the guard while it lives: a database opened with
// uri_parameter() among its URI's parameters keeps it for as long as its
// file is open.
class Registration {
 public:
  explicit Registration(std::shared_ptr<const Context> context);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // "zelto_guard=<number>".
  std::string uri_parameter() const;

 private:
  std::uint64_t id_ = 0;
};

// Why the guard refused the hot journal of one of the connection's
// databases (a SQLCipher `sqlite3*`), once: the refusal is forgotten when
// taken. No value when it refused none since.
std::optional<std::string> take_refusal(void* connection);

// What the guard did with the hot journals it met in this process.
struct Counts {
  std::uint64_t left_to_sqlcipher = 0;  // records that pass as they lie
  std::uint64_t settled = 0;            // played back here, over the plain page
  std::uint64_t refused = 0;
};
Counts counts();

}  // namespace journal_guard
