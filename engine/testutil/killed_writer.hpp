// A library writer cut off in the middle of its transaction, as a crash of
// the DJ program, a power cut or a killed export leaves it: a child process
// opens the database read-write in rollback-journal mode with a page cache of
// two pages, so that its changes spill into the database file before any
// commit, runs the SQL inside one transaction and stands still there, its
// locks held, until it is killed. The journal it leaves is the one SQLite's
// own pager writes (headers, records, checksums, a new segment per spill).
//
// An encrypted library (rekordbox's) is written by SQLCipher itself, whose
// pager journals the pages as they lie on disk and sums each record over the
// encrypted page (rekordbox's own writer does the same), or, for the other
// form of record checksum, through a small VFS of the child's that keeps
// the plain database in memory and puts every page the pager writes on disk
// encrypted as SQLCipher lays it out, into the database file and into the
// journal's records, whose checksums it leaves as the pager summed them,
// over the plain page, as an encrypting layer below the pager does (the
// multiple-ciphers build of SQLite: it encrypts the page on its way into the
// journal, under the record's page number, and writes the checksum as the
// pager gives it).
//
// The writer can also be stopped part-way: right after a given number of
// page writes into the database file, in the middle of a spill, its
// journal synced and the database half written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/cipherdb.hpp"

struct sqlite3;
struct sqlite3_file;

namespace killed_writer {

namespace fs = std::filesystem;

// Transactions of the DJ programs' own that reach the database file long
// before they could commit: a writer cut off in the middle of one leaves a
// hot journal beside the library. rekordbox's renames the playlists, edits
// the tracks and adds 200 more; djay Pro's rewrites every record's metadata
// and adds 200 media items.
inline constexpr const char* kRekordboxCutOff =
    "UPDATE djmdPlaylist SET Name=Name||' (renamed)';"
    "UPDATE djmdContent SET Title=Title||' (edited)';"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
    "INSERT INTO djmdContent (ID,FolderPath,Title,UUID,rb_local_usn,created_at,updated_at) "
    "SELECT 'killed-'||i,'/music/killed-'||i||'.mp3',hex(randomblob(600)),lower(hex(randomblob(16))),5000+i,"
    "'2024-05-01 10:00:00.000 +00:00','2024-05-01 10:00:00.000 +00:00' FROM n;";
inline constexpr const char* kDjayCutOff =
    "UPDATE database2 SET metadata=randomblob(64);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
    "INSERT INTO database2 (collection,key,data) SELECT 'mediaItems','killed-'||i,randomblob(2000) FROM n;"
    "UPDATE yap2 SET data=data+1 WHERE extension='' AND key='snapshot';";

// The record that closes the journal of a transaction over several attached
// databases, as SQLite writes it: the lock page's number for `page_size`
// (bytes), the super-journal's name, its length, its checksum and the
// journal magic.
std::string super_journal_record(const std::string& name, std::uint32_t page_size);

// Over what a journal record's checksum is taken.
enum class JournalSums {
  as_journaled,  // the page as it lies in the journal, encrypted
  plain_page,    // the plain page
};

struct Cipher {
  std::string passphrase;
  cipherdb::Settings settings;
  JournalSums sums = JournalSums::as_journaled;
};

// Every table of a database with its rows, each row its values as SQL
// literals, the rows sorted: two databases compared table for table.
using Tables = std::map<std::string, std::vector<std::string>>;
Tables tables_of(sqlite3* db);
// The same of an encrypted database read through SQLCipher.
Tables tables_of(cipherdb::Connection& db);
// The tables of a plain database file once SQLite's own recovery has run:
// its ordinary read-write open, whose first read plays a hot journal back.
Tables tables_recovered_by_sqlite(const fs::path& db);
// What a test's encrypting VFS keeps of an encrypted database file it
// opens: the file read through SQLite's own `file` and decrypted whole (the
// header's journal-mode bytes as the file has them), and the key and salt
// to encrypt its pages again. Returns SQLite's result: SQLITE_IOERR_READ or
// SQLITE_NOTADB when the file cannot be read or decrypted.
struct PlainDatabase {
  std::string plain;
  std::unique_ptr<cipherdb::DerivedKeys> keys;
  std::string salt;
};
int load_plain_database(sqlite3_file* file, const Cipher& cipher, PlainDatabase& out);
// A read that such a VFS answers from what it keeps in memory, as SQLite
// reads a file: past the end, zeros and SQLITE_IOERR_SHORT_READ.
int read_kept(const std::string& kept, void* buf, int amt, std::int64_t off);

class Writer {
 public:
  // Returns once the child has run `sql` without committing, with pages of
  // its transaction written into the database file (a test failure
  // otherwise, within a minute).
  // With `stop_after_pages`, it stands still right after that many page
  // writes into the database file instead (a test failure when the
  // transaction writes fewer).
  Writer(const fs::path& db, const std::string& sql, const std::optional<Cipher>& cipher = std::nullopt,
         std::optional<int> stop_after_pages = std::nullopt);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // SIGKILL and reap: what it wrote stays as it lies.
  void kill();
  bool alive() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace killed_writer
