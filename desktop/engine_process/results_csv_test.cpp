/*
 * Checks the naming, writing and refusals of the results export on scratch folders, and its error
 * texts with the create step replaced. The replaced step is shared by the whole process, so the
 * test that sets it also clears it at its end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>

#include "core/dj_mask_test_support.hpp"
#include "engine_process/results_csv.hpp"
#include "shell/gui_harness.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using results_csv::ResultsError;

std::string error_of(const std::string& folder, const std::string& name, const std::string& csv) {
  try {
    results_csv::export_analysis_results(folder, name, csv);
  } catch (const ResultsError& e) {
    return e.what();
  }
  return "(written)";
}

TEST(ResultsCsv, FileStems) {
  const std::string letters100(100, 'x');
  const std::string with_space = std::string(79, 'y') + " zz";
  // The ends are trimmed before the cut to 80 characters, so 79 letters, a blank and `zz` keep the
  // blank as the 80th. In the last case the literal is split because `\x85de` would be read as one
  // hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"Techno: Set 1/2", "Techno Set 1 2"},
      {" . . ", "Analisis"},
      {"", "Analisis"},
      {letters100, std::string(80, 'x')},
      {with_space, std::string(79, 'y') + " "},
      {"..Set\tuno\x7f.", "Set uno"},
      {"Noche\xC2\x85" "de\xE2\x80\x83" "club", "Noche de club"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(results_csv::file_stem(name), stem) << name;
}

// Run as the desktop program runs: with the DJ's mask, 022.
TEST(ResultsCsv, FreeNamesExactBytesAndRefusals) {
  scratch_dir::ScratchDir tmp;
  dj_mask_test::ScopedMasks masks(022, std::nullopt);
  const std::string folder = tmp.path().string();
  const std::string csv = "a;b\r\n1;2";
  const std::string first = results_csv::export_analysis_results(folder, "Set", csv);
  EXPECT_EQ(first, folder + "/Set - resultados Zelto Key.csv");
  EXPECT_EQ(gui_harness::read_text(first), csv);
  EXPECT_EQ(dj_mask_test::mode_of(first), 0644);  // the DJ's file, with the DJ's permissions
  // The ending slash is not doubled in the answered path, and the taken name leads to number 2.
  EXPECT_EQ(results_csv::export_analysis_results(folder + "/", "Set", "other"),
            folder + "/Set - resultados Zelto Key (2).csv");
  EXPECT_EQ(results_csv::export_analysis_results(folder, "Set", ""), folder + "/Set - resultados Zelto Key (3).csv");
  EXPECT_EQ(gui_harness::read_text(first), csv);  // never overwritten

  // With the three names below this takes the plain name and numbers 2 to 1000, so 1000 names are
  // gone.
  for (int n = 4; n <= 1000; ++n) std::ofstream(folder + "/Full - resultados Zelto Key (" + std::to_string(n) + ").csv");
  for (const char* taken : {"Full - resultados Zelto Key.csv", "Full - resultados Zelto Key (2).csv",
                            "Full - resultados Zelto Key (3).csv"})
    std::ofstream(folder + "/" + taken);
  EXPECT_EQ(error_of(folder, "Full", "x"), "results_name_exhausted");

  // The limit itself is still accepted; one byte more is refused before a file is made.
  EXPECT_EQ(results_csv::export_analysis_results(folder, "Big", std::string(results_csv::kMaxCsvBytes, 'c')),
            folder + "/Big - resultados Zelto Key.csv");
  EXPECT_EQ(error_of(folder, "Bigger", std::string(results_csv::kMaxCsvBytes + 1, 'c')), "results_too_large");
  EXPECT_FALSE(fs::exists(folder + "/Bigger - resultados Zelto Key.csv"));
  for (const std::string& bad : {std::string(), std::string("music/sets"), folder + "/missing", first})
    EXPECT_EQ(error_of(bad, "x", "y"), results_csv::kNeedsFolder) << bad;
}

TEST(ResultsCsv, FullDiskAndRefusedCreate) {
  scratch_dir::ScratchDir tmp;
  // The file is created on a device that is full.
  results_csv::set_create_for_tests([](int, const std::string&) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); });
  // Opening /dev/full succeeds and each write to it fails with ENOSPC, so this goes through the
  // write step, not the create step.
  EXPECT_EQ(error_of(tmp.path().string(), "Set", "a;b"), "disk_full");
  results_csv::set_create_for_tests([](int, const std::string&) {
    // Not EEXIST, so the export gives up at once and no second name is tried.
    errno = EACCES;
    return -1;
  });
  EXPECT_EQ(error_of(tmp.path().string(), "Set", "a;b"), "permission_denied");
  results_csv::set_create_for_tests(nullptr);
}

}  // namespace
