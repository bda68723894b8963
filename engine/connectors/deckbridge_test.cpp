// Records and errors of the connector session layer.
#include "connectors/deckbridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace deckbridge {
namespace {

// Walks the whole code table, so a code added there is checked as well. what() yields the code
// itself, while the sentence for people comes from error_message.
TEST(ConnectorProbeFailureTest, EveryPublicCodeIsItsOwnMessage) {
  for (const auto& [code, message] : kErrorMessages) {
    SCOPED_TRACE(std::string(code));
    const ConnectorProbeFailure e(code);
    EXPECT_EQ(e.code(), code);
    EXPECT_STREQ(e.what(), std::string(code).c_str());
    EXPECT_EQ(error_message(code), message);
  }
  EXPECT_EQ(error_message("io_error"), "Connector store could not be inspected.");
}

TEST(ConnectorProbeFailureTest, UnknownCodeIsAnArgumentErrorNotAConnectorError) {
  try {
    // FAIL() returns from the test instead of throwing, so neither handler below sees it. The
    // connector handler stands first, so a ConnectorProbeFailure is reported as one whatever its
    // base classes are.
    ConnectorProbeFailure e("permision_denied");
    FAIL() << "accepted a misspelt code";
  } catch (const ConnectorProbeFailure&) {
    FAIL() << "a connector error was raised";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported connector error code: permision_denied");
  }
}

TEST(RecordsTest, DefaultsAndEqualityCompareEveryField) {
  const ConnectorRecord only_path{"/m/a.mp3"};
  // A single field that is set makes the whole expression true, so one check covers them together.
  EXPECT_FALSE(only_path.bpm || only_path.camelot || only_path.size_bytes || only_path.duration_ms ||
               only_path.bpm_alt || only_path.bpm_source || only_path.key_source);
  EXPECT_TRUE(only_path.bpm_dependencies.empty());

  const ConnectorDependency a{"/x/ANLZ0000.DAT", 10, 20, "sha256:ab", "anlz-bpm"};
  ConnectorDependency b = a;
  // Only the path differs from the copied record, so the inequality rests on that field alone.
  b.path = "/y/ANLZ0000.DAT";
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_string(), "ConnectorDependency(role=\"anlz-bpm\")");
  // The rendering names nothing of the path, size, time or digest.
  EXPECT_EQ(a.to_string().find("ANLZ"), std::string::npos);
  EXPECT_EQ(a.to_string().find("sha256"), std::string::npos);

  const RekordboxLease no_catalog("rekordbox", "/lib/master.db", std::nullopt);
  EXPECT_FALSE(no_catalog.anlz_path.has_value());
}

TEST(RecordsTest, SnapshotsCountSeparately) {
  auto one = build_connector_snapshot("serato", {ConnectorRecord{.path = "/m/a.mp3"}}, "darwin");
  auto two = build_connector_snapshot("serato", {ConnectorRecord{.path = "/m/a.mp3"}}, "darwin");
  // The lookup is made for its effect on the counter. Both snapshots come from equal input, so a
  // counter shared between them would show 1 in the second as well.
  one.lookup(MatchTarget{.path = "/m/a.mp3"});
  EXPECT_EQ(one.performance().lookups, 1);
  EXPECT_EQ(two.performance().lookups, 0);
}

TEST(MissingDependencyModuleTest, NamesOnlyValidModuleNames) {
  auto load_failure = [](std::optional<std::string> name) {
    return std::make_exception_ptr(ModuleLoadError(std::move(name), "cannot load"));
  };
  const std::string hundred = "m" + std::string(99, 'x');
  // The name limit is tried on both sides: 1 + 99 = 100 characters pass, 101 do not. The last rows
  // hold errors that are not load failures, among them an int, which is no std::exception, and a
  // null pointer, which must not reach std::rethrow_exception.
  struct Case {
    std::exception_ptr error;
    std::optional<std::string> expected;
  } cases[] = {
      {load_failure("deckshelf"), "deckshelf"},
      {load_failure("zelto.readers.deckshelf"), "zelto.readers.deckshelf"},
      {load_failure(hundred), hundred},
      {load_failure(hundred + "x"), std::nullopt},
      {load_failure("9deckshelf"), std::nullopt},
      {load_failure("a..b"), std::nullopt},
      {load_failure("deckshelf."), std::nullopt},
      {load_failure("deck-shelf"), std::nullopt},
      {load_failure("deckshelf\n"), std::nullopt},
      {load_failure(std::nullopt), std::nullopt},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "x", std::make_error_code(std::errc::permission_denied))),
       std::nullopt},
      {std::make_exception_ptr(ConnectorProbeFailure("dependency_missing")), std::nullopt},
      {std::make_exception_ptr(42), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // An exception_ptr has no readable form, so the row index identifies a failing case.
    SCOPED_TRACE(i);
    EXPECT_EQ(missing_dependency_module(cases[i].error), cases[i].expected);
  }
}

TEST(ConnectorPerformanceTest, CountsEachResultOnceAndListsCountersInOrder) {
  ConnectorPerformance p;
  auto result = [](std::string kind, std::optional<std::string> reason) {
    ConnectorLookup r;
    r.kind = std::move(kind);
    r.reason = std::move(reason);
    return r;
  };
  const ConnectorLookup fb = result("fallback", std::nullopt);
  // Comparing addresses shows that record hands back its own argument and not a copy, which is why
  // this result is a named object.
  EXPECT_EQ(&p.record(fb), &fb);
  p.record(result("exact", std::nullopt));
  p.record(result("exact", std::nullopt));
  // The kind "none" splits by reason: this one counts as ambiguous, the next as unmatched.
  // Together the five calls give 2 + 1 + 1 + 1 = 5 lookups.
  p.record(result("none", "ambiguous_basename"));
  p.record(result("none", "duration_required"));
  const auto d = p.as_dict();
  // Comparing the dumped text checks the order of the keys along with their values.
  EXPECT_EQ(d.dump(),
            R"({"records_loaded":0,"index_build_ms":0,"lookups":5,"lookup_record_iterations":0,"match_exact":2,)"
            R"("match_fallback":1,"match_ambiguous":1,"match_unmatched":1,"records_undecodable":0,)"
            R"("records_conflicting":0})");
}

}  // namespace
}  // namespace deckbridge
