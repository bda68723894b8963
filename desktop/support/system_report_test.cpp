/*
 * Checks the parsing rules of the machine probes and the report built from their answers,
 * comparing exact values. The first tests feed command output as plain text, or run small
 * commands, to pin what counts as empty, unusable or nothing. The fixture tests then collect whole
 * reports from fixed probe answers in a scratch folder, including one too large for the limit.
 * Some checks run real commands and probes, so they depend on the machine offering them.
 */
#include "support/system_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/textfmt.hpp"
#include "support/machine_facts.hpp"
#include "support/recent_jobs.hpp"
#include "support/scratch_dir.hpp"

namespace {

using nlohmann::json;

TEST(MachineFacts, CommandRunner) {
  EXPECT_EQ(machine_facts::run_command_with_timeout("sh", {"-c", "printf '  hi \\n\\n'"}), "hi");
  EXPECT_EQ(machine_facts::run_command_with_timeout("sh", {"-c", "printf '   '"}), "");  // empty, not nothing
  EXPECT_FALSE(machine_facts::run_command_with_timeout("sh", {"-c", "echo fine; exit 1"}));
  EXPECT_FALSE(machine_facts::run_command_with_timeout("no-such-program-zk", {}));
  // The runner must give up at 200 ms although sleep would take 30 seconds; the 5 second bound
  // leaves slack for a slow machine but still fails if the child is waited out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(machine_facts::run_command_with_timeout("sleep", {"30"}, std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Octal 377 is the byte 0xFF, which is invalid in UTF-8 and comes back as U+FFFD, the bytes EF
  // BF BD. The literal is split because b is a hex digit and would otherwise join the escape
  // before it.
  EXPECT_EQ(machine_facts::run_command_with_timeout("printf", {"a\\377b"}), "a\xEF\xBF\xBD" "b");
}

TEST(MachineFacts, OutputRules) {
  auto facts = [](std::optional<std::string> version, std::optional<std::string> sysctl) {
    const auto t = machine_facts::machine_facts_from("macOS", version, std::nullopt, sysctl);
    return t ? json::parse(*t) : json("nothing");
  };
  // The last argument holds processor name, cores, threads and memory in bytes, one per line;
  // 17179869184 / 1024 gives 16777216. The two counts stay text here, and json_value_as_u64 reads
  // them as numbers for the report.
  const json full = facts("14.5", "Intel Core i7\n6\n12\n17179869184");
  EXPECT_EQ(full["cpu"], "Intel Core i7");
  EXPECT_EQ(full["cores"], "6");
  EXPECT_EQ(full["threads"], "12");
  EXPECT_EQ(full["total_kb"], 16'777'216);
  EXPECT_EQ(full["os_name"], "macOS");
  EXPECT_TRUE(facts("14.5", "cpu\n6\n12\nlots")["total_kb"].is_null());
  EXPECT_EQ(facts("14.5", "cpu\n6\n12\nlots")["threads"], "12");
  EXPECT_TRUE(facts("14.5", std::nullopt)["cpu"].is_null());
  EXPECT_TRUE(facts(std::nullopt, "cpu")["os_version"].is_null());
  // The system name alone is not enough for a result, but an empty version, as on the next line,
  // counts as present.
  EXPECT_EQ(facts(std::nullopt, std::nullopt), json("nothing"));
  EXPECT_EQ(facts("", std::nullopt)["os_version"], "");

  // A whole number, a space and an upper-case MB or GB are required, and words after the unit are
  // ignored: 1536 * 1048576 = 1610612736. The number in the last row does not fit in 64 bits.
  for (auto [text, bytes] : {std::pair<const char*, std::optional<std::uint64_t>>{"1536 MB", 1'610'612'736ull},
                             {"8 GB", 8'589'934'592ull}, {"+2 GB extra", 2'147'483'648ull}, {"8GB", std::nullopt},
                             {"1536 mb", std::nullopt}, {"1.5 GB", std::nullopt}, {"1536", std::nullopt},
                             {"99999999999999999999 MB", std::nullopt}})
    EXPECT_EQ(machine_facts::vram_bytes_from(text), bytes) << text;

  // sppci_model wins over _name, and the shared size is used when spdisplays_vram is absent. In
  // the third entry spdisplays_vram is present but a number, so the size is null in spite of the
  // shared 8 GB. The bare 3 still yields an entry, with its fields null.
  const auto gpus = json::parse(*machine_facts::gpus_from(
      R"({"SPDisplaysDataType":[{"sppci_model":"A","_name":"B","spdisplays_vram":"1536 MB"},)"
      R"({"_name":"B","spdisplays_vram_shared":"1536 MB"},{"spdisplays_vram":7,"spdisplays_vram_shared":"8 GB"},3]})"));
  ASSERT_EQ(gpus.size(), 4u);
  EXPECT_EQ(gpus[0]["name"], "A");
  EXPECT_EQ(gpus[0]["vram_bytes"], 1'610'612'736ull);
  EXPECT_EQ(gpus[1]["name"], "B");
  EXPECT_EQ(gpus[1]["vram_bytes"], 1'610'612'736ull);
  EXPECT_TRUE(gpus[2]["vram_bytes"].is_null());
  EXPECT_TRUE(gpus[2]["name"].is_null());
  EXPECT_EQ(gpus[3], (json{{"driver", nullptr}, {"name", nullptr}, {"vram_bytes", nullptr}}));
  EXPECT_EQ(machine_facts::gpus_from("not json"), "[]");
  EXPECT_FALSE(machine_facts::gpus_from(std::nullopt));

  EXPECT_EQ(machine_facts::free_bytes_from_df("Filesystem 1K-blocks Used Available Use% Mounted\n/dev/x 5000 4000 1000 80% /"),
            1'024'000u);
  EXPECT_FALSE(machine_facts::free_bytes_from_df("Filesystem 1K-blocks Used Available Use% Mounted"));

  // A folder that does not exist yet is measured on its nearest existing parent.
  scratch_dir::ScratchDir dir;
  std::vector<std::string> asked;
  // The injected runner records the command it is given and answers 7 free blocks of 1024 bytes,
  // hence 7168.
  const auto bytes = machine_facts::probe_free_disk_bytes(
      dir.path() / "not" / "yet", [&](const std::string& p, const std::vector<std::string>& a) -> std::optional<std::string> {
        asked = a;
        asked.insert(asked.begin(), p);
        return "h\nfs 10 5 7 50% /";
      });
  EXPECT_EQ(bytes, 7'168u);
  EXPECT_EQ(asked, (std::vector<std::string>{"df", "-k", dir.path().string()}));
  // The real probe on this machine answers.
  EXPECT_TRUE(machine_facts::probe_free_disk_bytes(dir.path()).has_value());
  EXPECT_TRUE(machine_facts::probe_machine_facts().has_value());
}

// Job and connector state outlives a single test, so it is reset before and after each one. The
// sources read the facts and gpus members at call time, which lets a test change them between two
// collections.
class SystemReport : public ::testing::Test {
 protected:
  void SetUp() override { recent_jobs::reset_state_for_tests(); }
  void TearDown() override { recent_jobs::reset_state_for_tests(); }

  system_report::Sources sources() {
    system_report::Sources s;
    s.locate_engine = [this] { return std::optional<std::filesystem::path>(dir.path() / "zelto_cli"); };
    s.connector_patch_seq = [] { return std::optional<std::uint64_t>(12); };
    s.machine_facts = [this] { return facts; };
    s.gpus = [this] { return gpus; };
    s.free_disk_bytes = [](const std::optional<std::filesystem::path>&) { return std::optional<std::uint64_t>(5ull << 30); };
    // The 999 milliseconds show that generated_at is cut to whole seconds, not rounded.
    s.now_ms = [] { return std::uint64_t{1'735'732'800'999}; };
    return s;
  }

  scratch_dir::ScratchDir dir;
  std::optional<std::string> facts =
      R"({"os_name":"macOS","os_version":"  14.5 ","os_build":"   ","cpu":"Intel by ana@example.com","cores":"8","threads":"16","total_kb":16777216})";
  // The first adapter_ram is exactly kMaxAdapterRam and is accepted, since vram_bytes is 0; the
  // second is one byte more and is refused.
  std::optional<std::string> gpus = R"([{"name":"GPU","vram_bytes":0,"adapter_ram":4293918719},{"adapter_ram":4293918720}])";
};

TEST_F(SystemReport, ShapeAndValues) {
  // The temporary stream closes at the end of the statement, so the full size is on disk before
  // the report measures it.
  std::ofstream(dir.path() / "analysis_cache.db") << std::string(10'485'760, 'x');
  std::ofstream(dir.path() / "analysis_cache.db-wal") << std::string(524'288, 'x');
  recent_jobs::RecentJob job;
  job.kind = "export";
  job.at = 1735732800;
  job.error_detail = "   ";
  recent_jobs::push_recent_job(dir.path(), job);
  {
    recent_jobs::LockedState state(dir.path());
    state->connectors["serato"] = {"ready", std::nullopt, "3.1"};
  }
  const json r = system_report::collect_system_report(dir.path(), sources());
  const std::string text = textfmt::dump_json(r, textfmt::kCompactStyle);
  // rfind with start 0 matches only at the beginning, so this pins the sorted key order and the
  // compact form.
  EXPECT_EQ(text.rfind(R"({"app":"zelto-key","app_version":"2.6.0","cpu":{"cores":8,"model":"Intel by [REDACTED_EMAIL]","threads":16},)"
                       R"("disk":{"app_free_mb":5120,"output_free_mb":null},"generated_at":1735732800,"gpus":[)", 0),
            0u)
      << text;
  EXPECT_EQ(r["gpus"][0]["vram_mb"], 4094);
  EXPECT_TRUE(r["gpus"][1]["vram_mb"].is_null());
  EXPECT_EQ(r["memory"]["total_mb"], 16384);
  EXPECT_TRUE(r["memory"]["available_mb"].is_null());
  EXPECT_EQ(r["os"]["version"], "14.5");
  EXPECT_TRUE(r["os"]["build"].is_null());
  EXPECT_EQ(r["runtime"]["analysis_cache_mb"], 10.5);
  EXPECT_EQ(r["runtime"]["sidecar_found"], false);
  EXPECT_EQ(r["runtime"]["connector_patch"], (json{{"seq", 12}}));
  EXPECT_EQ(r["runtime"]["dj_programs"], json::parse(R"([{"brand":"serato","code":null,"state":"ready","version":"3.1"}])"));
  EXPECT_EQ(r["settings"], (json{{"error_reports", true}, {"help_improve", nullptr}}));
  ASSERT_EQ(r["recent"].size(), 1u);
  EXPECT_TRUE(r["recent"][0]["error_detail"].is_null());
  EXPECT_EQ(r["v"], 1);

  // Probes that give nothing: defaults and the processor count.
  facts = "not json";
  gpus = "null";
  const json bare = system_report::collect_system_report(dir.path(), sources());
  EXPECT_EQ(bare["os"]["name"], "macos");
  EXPECT_TRUE(bare["cpu"]["cores"].is_null());
  EXPECT_EQ(bare["cpu"]["threads"], std::thread::hardware_concurrency());
  EXPECT_EQ(bare["gpus"], json::array());
  gpus = R"({"name":"Only"})";
  EXPECT_EQ(system_report::collect_system_report(dir.path(), sources())["gpus"].size(), 1u);
}

TEST_F(SystemReport, LenientCountsAndSizeLimit) {
  struct Row {
    json v;
    std::optional<std::uint64_t> out;
  };
  const Row rows[] = {{json(8), 8}, {json(-1), std::nullopt}, {json(2.9), 2}, {json(-0.5), std::nullopt},
                      {json(1e30), UINT64_MAX}, {json(" +16 "), 16}, {json("+"), std::nullopt},
                      {json("-3"), std::nullopt}, {json("99999999999999999999"), std::nullopt}, {json(true), std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(system_report::json_value_as_u64(&r.v), r.out) << r.v.dump();

  const std::string long_detail(290, 'E');
  for (int i = 0; i < 10; ++i) {
    recent_jobs::RecentJob job;
    job.kind = "analysis";
    job.code = "J" + std::to_string(i);
    job.error_detail = "Failure " + std::to_string(i) + " " + long_detail;
    recent_jobs::push_recent_job(dir.path(), job);
  }
  json big_gpus = json::array();
  // Each report entry takes about 150 bytes, so 120 of them exceed the limit even with no jobs
  // left. That forces the second stage, while analyzer_version surviving below shows that the
  // third did not run.
  for (int i = 0; i < 120; ++i) big_gpus.push_back(json{{"name", std::string(110, 'g')}, {"vram_bytes", 1 << 30}});
  gpus = big_gpus.dump();
  const json r = system_report::collect_system_report(dir.path(), sources());
  EXPECT_LE(system_report::report_json_length(r), system_report::kReportLimitBytes);
  // Jobs go first, from the end; then adapters down to two.
  EXPECT_TRUE(r["recent"].empty());
  EXPECT_EQ(r["gpus"].size(), 2u);
  EXPECT_EQ(r["runtime"]["analyzer_version"], "v8");

  // Dropping jobs from the end leaves the newest for last.
  json jobs = {{"recent", json::array({std::string(7'000, 'a'), std::string(7'000, 'b'), std::string(7'000, 'c')})},
               {"gpus", json::array()}};
  system_report::apply_size_limit(jobs);
  // Two texts of 7000 characters fit in 16384 bytes, three do not.
  EXPECT_EQ(jobs["recent"].size(), 2u);
  EXPECT_EQ(jobs["recent"][0], std::string(7'000, 'a'));

  // The 20000 characters sit in runtime, where the first two stages cannot reach them, so the last
  // stage runs and keeps install alone.
  json huge = {{"recent", json::array({1})}, {"gpus", json::array({1, 2, 3})},
               {"runtime", {{"install", {{"channel", "direct"}}}, {"x", std::string(20'000, 'x')}}}};
  system_report::apply_size_limit(huge);
  EXPECT_EQ(huge["runtime"], (json{{"install", {{"channel", "direct"}}}}));
  EXPECT_EQ(huge["gpus"], json::array());
  EXPECT_TRUE(huge["recent"].empty());
}

}  // namespace
