/*
 * Tests the binding table from four sides: its name lists, the objects and functions its entries
 * lead to, the check that finds an unbound entry, and the scoped replacement of an entry. The
 * tests read a copy from `bindings()` or build one with `default_bindings()`, so clearing an entry
 * of a local copy leaves the process-wide table as it was. Only the last test changes that table,
 * and its guard puts the old one back.
 */
#include "analysis/keyhub.hpp"

#include <set>

#include <gtest/gtest.h>

#include "energy/zelto_energy.hpp"
#include "sets/dedup.hpp"

namespace {

TEST(Keyhub, OffersTheSeventyNineNamesOnceInBindingOrder) {
  const auto names = keyhub::facade_names();
  // Must be an ASSERT: the fixed index and the front and back reads below need a list of full
  // length.
  ASSERT_EQ(names.size(), 79u);
  std::set<std::string_view> seen;
  // The set spans modules, so two modules offering the same name would fail here too.
  for (const auto& n : names) EXPECT_TRUE(seen.insert(n.name).second) << n.name;

  // Module after module, in the binding order.
  const std::vector<std::string_view> modules = {"camelot",  "mixsmith",     "catalog",   "tagscope", "soundprobe",
                                                 "deckshelf", "zelto_energy", "zelto_bpm", "zelto_key",
                                                 "zelto_key_v6", "analyze",   "dedup",     "exports"};
  // Records a module only where it differs from the one before, so a module whose names were split
  // into two runs would appear twice and break the comparison.
  std::vector<std::string_view> order;
  for (const auto& n : names) {
    if (order.empty() || order.back() != n.module) order.push_back(n.module);
  }
  EXPECT_EQ(order, modules);
  EXPECT_EQ(names.front().name, "get_compatible_keys");
  // The five modules before deckshelf hold 10 + 7 + 1 + 3 + 6 = 27 names, which puts its first
  // name at index 27.
  EXPECT_EQ(names[27].name, "finite_or_none");
  EXPECT_EQ(names.back().name, "open_folder");
}

TEST(Keyhub, EveryNameIsBoundAndTheStartUpCheckPasses) {
  const keyhub::Bindings b = keyhub::bindings();
  for (auto table : {keyhub::facade_names(), keyhub::module_names()}) {
    for (const auto& n : table) EXPECT_TRUE(n.bound(b)) << n.module << "." << n.name;
  }
  EXPECT_NO_THROW(keyhub::check(b));
  EXPECT_NO_THROW(keyhub::load());
  EXPECT_NO_THROW(keyhub::load());  // a second load is a no-op
}

TEST(Keyhub, TablesAndConstantsAreTheOwnersObjects) {
  const keyhub::Bindings b = keyhub::bindings();
  // These compare addresses, not contents: an equal copy of a table would fail.
  EXPECT_EQ(b.CAMELOT_TO_KEY, &camelot::CAMELOT_TO_KEY);
  EXPECT_EQ(b.VALID_CAMELOT, &camelot::VALID_CAMELOT);
  EXPECT_EQ(b.CAMELOT_MAP, &camelot::CAMELOT_MAP);
  EXPECT_EQ(b.ENERGY_FIELD_VERSION, &zelto_energy::ENERGY_FIELD_VERSION);
  EXPECT_EQ(b.DEDUP_BPM_TOLERANCE, &dedup::DEDUP_BPM_TOLERANCE);
  EXPECT_EQ(b.PHASE_A_FIELDS, &analyze::PHASE_A_FIELDS);
  // Functions answer as their owners do.
  EXPECT_EQ(b.get_compatible_keys("8A"), camelot::get_compatible_keys("8A"));
  EXPECT_EQ(b.camelot_sort_value("12B"), 24);
  EXPECT_EQ(b.extract_from_filename("128 - 8A - Artist - Title"), tagscope::extract_from_filename("128 - 8A - Artist - Title"));
}

TEST(Keyhub, AMissingNameStopsTheLoadAndNamesTheEntry) {
  struct Case {
    const char* expected;
    std::function<void(keyhub::Bindings&)> remove;
  };
  const std::vector<Case> cases = {
      {"missing name: camelot.get_compatible_keys", [](keyhub::Bindings& b) { b.get_compatible_keys = nullptr; }},
      {"missing name: camelot.VALID_CAMELOT", [](keyhub::Bindings& b) { b.VALID_CAMELOT = nullptr; }},
      {"missing name: zelto_bpm.compute_zelto_bpm", [](keyhub::Bindings& b) { b.compute_zelto_bpm = nullptr; }},
      {"missing name: analyze.analyze_track", [](keyhub::Bindings& b) { b.analyze_track = nullptr; }},
      {"missing name: exports.open_folder", [](keyhub::Bindings& b) { b.open_folder = nullptr; }},
      {"missing name: pcmgate.load_energy_audio", [](keyhub::Bindings& b) { b.load_energy_audio = nullptr; }},
      {"missing name: deckbridge.connector_status", [](keyhub::Bindings& b) { b.connector_status = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A fresh table for each case keeps an entry removed earlier from being reported in place of
    // this one.
    keyhub::Bindings b = keyhub::default_bindings();
    c.remove(b);
    try {
      keyhub::check(b);
      // Without this, a check that returned normally would skip the handler and the case would
      // pass unnoticed.
      ADD_FAILURE() << "the check passed";
    } catch (const keyhub::LoadError& e) {
      EXPECT_EQ(e.code(), "keyhub_load_failed");
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
  // The first missing entry in order is the one reported.
  keyhub::Bindings b = keyhub::default_bindings();
  // Cleared in reverse of table order: mixsmith comes before exports, so the expected message
  // shows that table order decides, not the order of removal.
  b.open_folder = nullptr;
  b.tempo_entry_exit = nullptr;
  EXPECT_THROW(
      {
        try {
          keyhub::check(b);
        } catch (const keyhub::LoadError& e) {
          EXPECT_STREQ(e.what(), "missing name: mixsmith.tempo_entry_exit");
          // Rethrown so that the enclosing EXPECT_THROW still sees the error once its message has
          // been compared.
          throw;
        }
      },
      keyhub::LoadError);
}

TEST(Keyhub, NothingIsPendingAndBoundModulesAnswer) {
  const keyhub::Bindings b = keyhub::bindings();
  // Every module of the facade is part of this build: nothing is pending.
  for (const auto& p : keyhub::pending_bindings()) ADD_FAILURE() << "pending: " << p.module << "." << p.name;
  // The categorical runtime is bound: a folder without a model fails with its code.
  EXPECT_THROW(
      try { b.get_categorical_model("/nonexistent-model-folder", {}); } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "zelto_categorical_model_missing");
        throw;
      },
      errors::Error);
  // Same absent folder, but the callback reports cancellation at once, and that must win over the
  // missing-model error.
  EXPECT_THROW(b.get_categorical_model("/nonexistent-model-folder", [] { return true; }), analyze::AnalysisInterrupted);
  // The second engine is bound: its policy answers.
  EXPECT_EQ(b.policy_tempo(120.0, audio::SampleView(), 22050.0),
            (std::pair<std::optional<double>, std::string>{std::nullopt, "empty"}));
}

TEST(Keyhub, AReplacementIsSeenByTheNextCallAndRestoredAfterwards) {
  {
    // The inner block bounds the guard's lifetime; its closing brace restores the table before the
    // final expectation.
    keyhub::ScopedBindings guard([](keyhub::Bindings& b) {
      b.extract_energy_from_tags = [](const std::filesystem::path&) { return std::optional<double>(4.5); };
    });
    // Calls `bindings()` anew, since a copy taken before the guard would still hold the old
    // function.
    EXPECT_EQ(keyhub::bindings().extract_energy_from_tags("/nowhere.mp3"), 4.5);
    // Only the replaced entry changes.
    EXPECT_EQ(keyhub::bindings().camelot_sort_value("1A"), 1);
  }
  EXPECT_EQ(keyhub::bindings().extract_energy_from_tags("/nowhere.mp3"), std::nullopt);
}

}  // namespace
