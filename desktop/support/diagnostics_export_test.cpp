#include "support/diagnostics_export.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "core/dj_mask_test_support.hpp"

#include "support/diagnostics_log.hpp"
#include "support/private_files.hpp"
#include "support/recent_jobs.hpp"
#include "support/scratch_dir.hpp"
#include "support/telemetry.hpp"

namespace {

using nlohmann::json;

json fake_report(const std::filesystem::path&) { return json::object(); }

std::vector<std::string> export_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(DiagnosticsExport, InfoWithoutLogAndWithBrokenStore) {
  recent_jobs::reset_state_for_tests();
  telemetry::reset_for_tests();
  scratch_dir::ScratchDir dir;
  const auto info = diagnostics_export::get_diagnostics_info(dir.path());
  EXPECT_EQ(info.dump(),
            R"({"telemetry":{"delivery":{"acknowledged":0,"attempted_at_unix_ms":0,"http_status":null,"rejected":0,)"
            R"("status":"not_attempted"},"diagnostics_enabled":true,"queued_diagnostics":0,"queued_usage":0,)"
            R"("store_available":true},"diagnostics_dir":")" +
                (dir.path() / "diagnostics").string() + R"(","log_path":")" +
                (dir.path() / "diagnostics" / "zelto-key-diagnostics.jsonl").string() +
                R"(","log_exists":false,"log_size_bytes":0})");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "diagnostics"));

  std::ofstream(dir.path() / "telemetry.enc", std::ios::trunc) << std::string(40, 'x');
  const auto broken = diagnostics_export::get_diagnostics_info(dir.path());
  EXPECT_EQ(broken["telemetry"]["store_available"], false);
  EXPECT_TRUE(broken["telemetry"]["queued_usage"].is_null());
  EXPECT_TRUE(broken["telemetry"]["diagnostics_enabled"].is_null());

  EXPECT_THROW(diagnostics_export::get_diagnostics_info({}), diagnostics_export::ExportError);
}

// Run as the desktop program runs: with the DJ's mask, 022.
// The file stays private in the program's folder and is the DJ's, with the
// DJ's permissions, in a folder the DJ chose.
TEST(DiagnosticsExport, FileLayout) {
  recent_jobs::reset_state_for_tests();
  scratch_dir::ScratchDir scratch;
  const std::filesystem::path data = scratch.path() / "data";
  dj_mask_test::ScopedMasks masks(022, std::nullopt);
  // No log yet: twelve header lines, one empty events line, then the section.
  for (const std::optional<std::string>& target : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    const auto out = diagnostics_export::export_diagnostics(data, target, fake_report);
    const std::filesystem::path path = out["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), data / "diagnostics");
    EXPECT_EQ(path.filename().string().rfind("zelto-key-diagnostics-", 0), 0u);
    EXPECT_EQ(dj_mask_test::mode_of(path), 0600);
    const auto lines = export_lines_of(*private_files::read_file(path));
    ASSERT_GT(lines.size(), 16u);
    EXPECT_EQ(lines[0], "Zelto Key Diagnostics Export");
    EXPECT_EQ(lines[1], std::string(28, '='));
    EXPECT_EQ(lines[3], "app_version: 2.6.0");
    EXPECT_EQ(lines[4], "os: macos");
    EXPECT_EQ(lines[6], "log_exists: false");
    EXPECT_EQ(lines[8].rfind(R"(telemetry_delivery: {"delivery":)", 0), 0u);
    EXPECT_EQ(lines[10], "Events (JSONL)");
    EXPECT_EQ(lines[12], "");
    EXPECT_EQ(lines[13], "");
    EXPECT_EQ(lines[14], "Datos del equipo:");
    std::filesystem::remove(path);
  }

  const json email = {{"email", "ana@example.com"}, {"z", 1}};
  ASSERT_FALSE(diagnostics_log::record_diagnostic_event(data, "mcp", "one", &email));
  ASSERT_FALSE(diagnostics_log::record_diagnostic_event(data, "mcp", "two", nullptr));
  {
    std::ofstream log(data / "diagnostics" / "zelto-key-diagnostics.jsonl", std::ios::app);
    log << "not json from ana@example.com\r\n";
  }
  const auto target = scratch.path() / "new" / "folder";
  const auto out = diagnostics_export::export_diagnostics(data, target.string(), fake_report);
  const std::filesystem::path path = out["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), target);
  for (const auto& made : {path, target, target.parent_path()})
    EXPECT_EQ(dj_mask_test::mode_of(made), made == path ? 0644 : 0755) << made;
  EXPECT_EQ(out["log_size_bytes"], std::filesystem::file_size(data / "diagnostics" / "zelto-key-diagnostics.jsonl"));
  const auto lines = export_lines_of(*private_files::read_file(path));
  EXPECT_EQ(lines[6], "log_exists: true");
  EXPECT_EQ(lines[12].rfind(R"({"category":"mcp","details":{"email":"[redacted]","z":1},"event":"one",)", 0), 0u);
  EXPECT_EQ(lines[14], "not json from [REDACTED_EMAIL]");
  EXPECT_EQ(lines[15], "");
  EXPECT_EQ(lines[16], "Datos del equipo:");

  // A target that cannot be a folder, and one inside the program's own
  // folders, which would be lost there: refused before anything is made.
  std::ofstream(scratch.path() / "file") << "x";
  const struct {
    std::filesystem::path target;
    std::string refusal;
  } refused[] = {
      {scratch.path() / "file" / "sub", "create export dir: "},
      {data / "diagnostics" / "elegida",
       "«" + (data / "diagnostics" / "elegida").string() + "» está dentro de una carpeta propia de Zelto Key («" +
           data.string() + "»)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.target.string());
    try {
      diagnostics_export::export_diagnostics(data, r.target.string(), fake_report);
      ADD_FAILURE() << "no error";
    } catch (const diagnostics_export::ExportError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(r.refusal, 0), 0u) << e.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(data / "diagnostics" / "elegida"));
  recent_jobs::reset_state_for_tests();
}

// What stands at the log's name and is not the program's own log (a link
// to a file elsewhere, another user's file) is not read: the export holds
// no line of it and tells no size of it, and the program's status counts
// no log.
TEST(DiagnosticsExport, ALogThatIsNotTheProgramsOwnIsNeitherReadNorMeasured) {
  recent_jobs::reset_state_for_tests();
  const struct {
    const char* what;
    bool link;
  } rows[] = {{"a link to a file elsewhere", true}, {"another user's file", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Only the superuser can give a file to another user.
    if (!row.link && ::geteuid() != 0) continue;
    scratch_dir::ScratchDir scratch;
    const std::filesystem::path data = scratch.path() / "data";
    const std::filesystem::path log = data / "diagnostics" / "zelto-key-diagnostics.jsonl";
    std::filesystem::create_directories(log.parent_path());
    const std::filesystem::path at = row.link ? scratch.path() / "elsewhere.jsonl" : log;
    std::ofstream(at) << R"({"category":"mcp","event":"theirs"})" << "\n";
    if (row.link) std::filesystem::create_symlink(at, log);
    if (!row.link) { ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0); }
    const auto out = diagnostics_export::export_diagnostics(data, std::nullopt, fake_report);
    EXPECT_TRUE(out["log_size_bytes"].is_null()) << out.dump();
    const auto lines = export_lines_of(*private_files::read_file(out["path"].get<std::string>()));
    ASSERT_GT(lines.size(), 13u);
    EXPECT_EQ(lines[6], "log_exists: false");
    EXPECT_EQ(lines[7], "log_size_bytes: none");
    EXPECT_EQ(lines[12], "");
    // Nor does the program's status of its diagnostics.
    const auto info = diagnostics_export::get_diagnostics_info(data);
    EXPECT_EQ(info["log_exists"], false) << info.dump();
    EXPECT_EQ(info["log_size_bytes"], 0) << info.dump();
  }
  recent_jobs::reset_state_for_tests();
}

// The program runs with the DJ's own mask, usually 022, where a file left to
// the mask would be readable by everyone: the default export and its folder
// stay owner-only.
TEST(DiagnosticsExport, TheDefaultExportIsPrivateUnderTheDjsUsualMask) {
  recent_jobs::reset_state_for_tests();
  scratch_dir::ScratchDir scratch;
  const std::filesystem::path data = scratch.path() / "data";
  dj_mask_test::ScopedMasks masks(022, "022");
  const auto out = diagnostics_export::export_diagnostics(data, std::nullopt, fake_report);
  const std::filesystem::path path = out["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), data / "diagnostics");
  EXPECT_EQ(dj_mask_test::mode_of(path), 0600);
  EXPECT_EQ(dj_mask_test::mode_of(path.parent_path()), 0700);
  recent_jobs::reset_state_for_tests();
}

}  // namespace
