// Connector status records through fake readers.
#include <gtest/gtest.h>

#include <system_error>

#include "connectors/deckbridge.hpp"
#include "core/held_files.hpp"
#include "core/textfmt.hpp"

namespace deckbridge {
namespace {

namespace fs = std::filesystem;

nlohmann::ordered_json capabilities_of(std::string_view name) {
  std::string n = normalize_brand(name);
  if (n == "djaypro") n = "djay";
  const bool known = n == "serato" || n == "rekordbox" || n == "djay" || n == "virtualdj";
  return {{"bpm", known}, {"key", known}, {"energy", false}, {"bpm_alt", n == "virtualdj"}};
}

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() : guard_(fakes()) {}

  Readers fakes() {
    Readers r;
    r.dj_capabilities = capabilities_of;
    auto found = [this](const Candidates&) -> std::optional<fs::path> {
      if (!store) return std::nullopt;
      return fs::path(*store);
    };
    r.discover_serato_store = found;
    r.discover_rekordbox_store = found;
    r.discover_djay_store = found;
    r.discover_virtualdj_stores = [this](const std::vector<std::string>&, const Candidates&) {
      return store ? std::vector<fs::path>{*store} : std::vector<fs::path>{};
    };
    auto probe = [this](const auto&) {
      if (probe_error) std::rethrow_exception(probe_error);
      return readiness;
    };
    r.probe_serato_readiness = probe;
    r.probe_rekordbox_readiness = probe;
    r.probe_djay_readiness = probe;
    r.probe_virtualdj_readiness = probe;
    r.installed_version = [this](const std::string& brand) -> std::optional<std::string> {
      if (version_fails) throw std::runtime_error("probe broke");
      return brand == "rekordbox" ? std::optional<std::string>("7.2.18") : std::nullopt;
    };
    return r;
  }

  std::string text(const nlohmann::ordered_json& j) { return textfmt::dump_json(j, textfmt::kCompactStyle); }

  std::optional<std::string> store;
  Readiness readiness{0, false};
  std::exception_ptr probe_error;
  bool version_fails = false;

 private:
  ScopedReaders guard_;
};

TEST_F(StatusTest, StatesWithEveryKeyInOrder) {
  EXPECT_EQ(text(connector_status("serato")),
            R"({"schema":"zelto.connector-status@1","brand":"serato","state":"not_found","code":null,"message":null,)"
            R"("capabilities":{"bpm":true,"key":true,"energy":false,"bpm_alt":false},"store":null,"track_count":null,)"
            R"("retryable":false,"warnings":[],"software_version":null})");
  store = "/lib/master.db";
  readiness = {1200, true};
  EXPECT_EQ(text(connector_status("rekordbox")),
            R"({"schema":"zelto.connector-status@1","brand":"rekordbox","state":"ready","code":null,"message":null,)"
            R"("capabilities":{"bpm":true,"key":true,"energy":false,"bpm_alt":false},"store":{"label":"master.db"},)"
            R"("track_count":1200,"retryable":false,"warnings":[],"software_version":"7.2.18"})");
  readiness = {0, true};
  auto rec = connector_status("serato");
  EXPECT_EQ(rec["state"], "empty");
  EXPECT_EQ(rec["track_count"], 0);
  EXPECT_EQ(rec["store"]["label"], "master.sqlite");
  EXPECT_EQ(rec["warnings"], nlohmann::ordered_json::array({"no_usable_path_records"}));
  readiness = {0, false};
  EXPECT_EQ(connector_status("djay")["warnings"], nlohmann::ordered_json::array());
  EXPECT_EQ(connector_status("djay")["store"]["label"], "MediaLibrary.db");

  // Brand spellings of one program.
  for (const char* b : {" VirtualDJ ", "virtual_dj", "Virtual-DJ", "VIRTUALDJ"}) {
    SCOPED_TRACE(b);
    rec = connector_status(b);
    EXPECT_EQ(rec["brand"], "virtualdj");
    EXPECT_EQ(rec["store"]["label"], "database.xml");
    EXPECT_EQ(rec["capabilities"]["bpm_alt"], true);
  }
}

TEST_F(StatusTest, UnknownProgramsAreUnsupported) {
  EXPECT_EQ(text(connector_status("djay-pro")),
            R"({"schema":"zelto.connector-status@1","brand":"djaypro","state":"error","code":"unsupported_schema",)"
            R"("message":"Connector store schema is unsupported.","capabilities":{"bpm":true,"key":true,)"
            R"("energy":false,"bpm_alt":false},"store":null,"track_count":null,"retryable":false,"warnings":[],)"
            R"("software_version":null})");
  EXPECT_EQ(connector_status("traktor")["capabilities"]["bpm"], false);
}

TEST_F(StatusTest, ProbeFailuresAreClassified) {
  store = "/lib/master.sqlite";
  struct Case {
    std::exception_ptr error;
    std::string code;
    bool retryable;
  } cases[] = {
      {std::make_exception_ptr(std::filesystem::filesystem_error("open", std::make_error_code(std::errc::permission_denied))),
       "permission_denied", true},
      {std::make_exception_ptr(ConnectorProbeFailure("unlock_failed")), "unlock_failed", false},
      {std::make_exception_ptr(StoreSqliteError(26, "file is not a database")), "unreadable", false},
      {std::make_exception_ptr(StoreSqliteError(11, "database disk image is malformed")), "malformed", false},
      {std::make_exception_ptr(StoreSqliteError(26 | (1 << 8), "extended code")), "unreadable", false},
      // The library's writer holds it, or a journal became hot after the reader looked.
      {std::make_exception_ptr(StoreSqliteError(5, "database is locked")), "library_busy", true},
      {std::make_exception_ptr(StoreSqliteError(6 | (1 << 8), "database table is locked")), "library_busy", true},
      {std::make_exception_ptr(StoreSqliteError(8 | (3 << 8), "attempt to write a readonly database")),
       "changed_during_read", true},
      {std::make_exception_ptr(StoreSqliteError(8, "attempt to write a readonly database")), "malformed", false},
      {std::make_exception_ptr(StoreXmlError("mismatched tag")), "malformed", false},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::timed_out))), "io_error", true},
      {std::make_exception_ptr(std::logic_error("a bug")), "io_error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    probe_error = c.error;
    const auto rec = connector_status("serato");
    EXPECT_EQ(rec["state"], "error");
    EXPECT_EQ(rec["code"], c.code);
    EXPECT_EQ(rec["message"], *error_message(c.code));
    EXPECT_EQ(rec["retryable"], c.retryable);
    EXPECT_EQ(rec["store"], nullptr);
    EXPECT_EQ(rec.size(), 11u);
  }
}

// A reading that looks damaged or that the disk failed is made again: a
// second one that succeeds is the answer, its notes said once; damage found
// both times is damage while the disk reads every byte of the databases the
// readings read, else the read the disk refused; either met once is the
// disk's failure, and any other failure of the second reading passes on as
// itself. Each reading notes before it ends. (The system refuses every read
// of /proc/self/mem from its start, as a failing disk refuses a sector.)
TEST_F(StatusTest, AReadingThatLooksDamagedOrFailedIsMadeAgain) {
  const auto damage = [] { return std::make_exception_ptr(StoreSqliteError(11, "database disk image is malformed")); };
  const auto failed = [] { return std::make_exception_ptr(held_files::ReadFailure("/lib/master.db", EIO)); };
  const auto busy = [] { return std::make_exception_ptr(StoreSqliteError(5, "database is locked")); };
  struct Case {
    const char* what;
    std::vector<std::exception_ptr> readings;  // each reading's failure, null: it succeeds
    std::string code;                          // empty: read
    std::size_t made;
    std::string database = "";                 // a database each reading reads
  } cases[] = {
      {"sound", {nullptr}, "", 1},
      {"damage, then read", {damage(), nullptr}, "", 2},
      {"failed read, then read", {failed(), nullptr}, "", 2},
      {"damage twice", {damage(), damage()}, "malformed", 2},
      {"damage twice, every byte read", {damage(), damage()}, "malformed", 2, "/proc/self/status"},
      {"damage twice, a read refused", {damage(), damage()}, "io_error", 2, "/proc/self/mem"},
      {"damage, then a failed read", {damage(), failed()}, "io_error", 2},
      {"failed read, then damage", {failed(), damage()}, "io_error", 2},
      {"failed read twice", {failed(), failed()}, "io_error", 2},
      {"damage, then held", {damage(), busy()}, "library_busy", 2},
      {"held", {busy()}, "library_busy", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Notes notes;
    note(kPlaylistsTooDeep);  // noted before the reading: kept
    std::size_t made = 0;
    std::string code;
    try {
      read_confirming_damage([&] {
        if (!c.database.empty()) reading_database(c.database);
        note(kPlaylistFileDisagrees);
        note_unreadable({"1", "Set", ""});
        note_left_out(3);
        if (const auto error = c.readings.at(made++)) std::rethrow_exception(error);
      });
    } catch (...) {
      code = connector_error_status("serato", std::current_exception())["code"].get<std::string>();
      // The read refused is named.
      if (code == "io_error" && !c.database.empty()) {
        EXPECT_EQ(failed_read(std::current_exception(), {}), std::filesystem::path(c.database));
      }
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(made, c.made);
    if (!c.code.empty()) continue;
    const std::vector<std::string> once = {std::string(kPlaylistsTooDeep), std::string(kPlaylistFileDisagrees),
                                           std::string(kUnreadablePlaylists), std::string(kPlaylistsOverLimit)};
    EXPECT_EQ(notes.taken(), once);
    EXPECT_EQ(notes.unreadable(), (std::vector<UnreadablePlaylist>{{"1", "Set", ""}}));
    EXPECT_EQ(notes.left_out(), 3u);
  }
}

TEST_F(StatusTest, UnexpectedFailuresAreDescribedOnStandardError) {
  store = "/lib/master.sqlite";
  probe_error = std::make_exception_ptr(std::logic_error("index out of range in probe"));
  ::testing::internal::CaptureStderr();
  const auto rec = connector_status("serato");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec["code"], "io_error");
  EXPECT_NE(err.find("index out of range in probe"), std::string::npos);
  // An expected failure writes nothing there.
  probe_error = std::make_exception_ptr(ConnectorProbeFailure("io_error"));
  ::testing::internal::CaptureStderr();
  connector_status("serato");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(StatusTest, MissingModulesGiveDependencyMissing) {
  store = "/lib/master.sqlite";
  probe_error = std::make_exception_ptr(ModuleLoadError("sqlcipher_pages", "cannot load"));
  auto rec = connector_status("serato");
  EXPECT_EQ(rec["code"], "dependency_missing");
  EXPECT_EQ(rec["message"], "A required connector dependency is unavailable.");
  EXPECT_EQ(rec["retryable"], false);
  EXPECT_EQ(rec.size(), 12u);
  EXPECT_EQ(std::prev(rec.end()).key(), "missing_module");
  EXPECT_EQ(rec["missing_module"], "sqlcipher_pages");
  probe_error = std::make_exception_ptr(ModuleLoadError("bad-name", "cannot load"));
  rec = connector_status("serato");
  EXPECT_EQ(rec["code"], "dependency_missing");
  EXPECT_FALSE(rec.contains("missing_module"));

  // The djay reader is needed even when no djay library exists.
  probe_error = nullptr;
  store.reset();
  install_readers([](Readers& r) { r.probe_djay_readiness = nullptr; });
  rec = connector_status("djay");
  EXPECT_EQ(rec["code"], "dependency_missing");
  EXPECT_EQ(rec["missing_module"], "djay_vault");

  // Without the readers' module no record can be made.
  install_readers([](Readers& r) { r.dj_capabilities = nullptr; });
  EXPECT_THROW(connector_status("serato"), ModuleLoadError);
}

TEST_F(StatusTest, VersionProbeFailureLeavesTheRecord) {
  store = "/lib/master.db";
  readiness = {3, true};
  version_fails = true;
  const auto rec = connector_status("rekordbox");
  EXPECT_EQ(rec["state"], "ready");
  EXPECT_EQ(rec["software_version"], nullptr);
}

}  // namespace
}  // namespace deckbridge
