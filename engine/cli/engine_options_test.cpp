/*
 * Tests the validation of the engine record, the merge of command line and recorded options, and
 * the cancel check. The validation table calls the validator directly with both of its flags,
 * while the merge test builds EngineArgs by hand and so needs no command-line parser. One manifest
 * serves most merge cases, each adding a value that agrees with it or contradicts it. The cancel
 * test uses real files, because its answer depends on the file system at each call.
 */
#include "cli/engine_options.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/contract_test_support.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

using namespace engine_options;
using contract_test_support::J;
using contract_test_support::refused;

// 64 lower-case hexadecimal letters, the shape of a SHA-256 digest in text; the table shows that
// the same length in upper case is refused.
const std::string kSha(64, 'a');
const std::string kSha2(64, 'b');

TEST(EngineOptions, ValidateTable) {
  // Returns a bare member, not a whole object, so the caller adds the outer braces. extra goes in
  // just before the closing brace and must bring its own leading comma.
  const auto identity = [](const std::string& a, const std::string& b, const std::string& extra = "") {
    return R"("model_identity":{"model_sha256":")" + a + R"(","manifest_sha256":")" + b + "\"" + extra + "}";
  };
  const struct {
    const char* name;
    std::string value;
    // Most rows use true and false, the validator's defaults. Revision 6 appears with both values
    // of this flag: refused when the current revision is required, kept as 6 when it is not.
    bool require_current;
    bool require_revision;
    const char* expected;  // null: refused
  } cases[] = {
      {"empty", "{}", true, false, R"({"audio_engine":"auto"})"},
      {"engine null", R"({"audio_engine":null})", true, false, nullptr},
      {"engine Auto", R"({"audio_engine":"Auto"})", true, false, nullptr},
      {"wendra with a folder", R"({"audio_engine":"wendra","model_directory":"/m"})", true, false, nullptr},
      {"wendra with nulls",
       R"({"audio_engine":"wendra","model_directory":null,"model_identity":null,"runtime_revision":null,"x":1})",
       true, false, R"({"audio_engine":"wendra"})"},
      {"categorical without folder", R"({"audio_engine":"categorical"})", true, false, nullptr},
      {"categorical empty folder", R"({"audio_engine":"categorical","model_directory":""})", true, false, nullptr},
      {"categorical folder with line feed", R"({"audio_engine":"categorical","model_directory":"/m\nx"})", true,
       false, nullptr},
      {"categorical folder with DEL", "{\"audio_engine\":\"categorical\",\"model_directory\":\"/m\x7f\"}", true, false,
       "{\"audio_engine\":\"categorical\",\"model_directory\":\"/m\x7f\",\"model_identity\":null,"
       "\"runtime_revision\":7}"},
      {"categorical folder only", R"({"audio_engine":"categorical","model_directory":"/m"})", true, false,
       R"({"audio_engine":"categorical","model_directory":"/m","model_identity":null,"runtime_revision":7})"},
      {"revision 6 by default", R"({"audio_engine":"categorical","model_directory":"/m","runtime_revision":6})",
       true, false, nullptr},
      {"revision 6 not current", R"({"audio_engine":"categorical","model_directory":"/m","runtime_revision":6})",
       false, false,
       R"({"audio_engine":"categorical","model_directory":"/m","model_identity":null,"runtime_revision":6})"},
      {"revision 8", R"({"audio_engine":"categorical","model_directory":"/m","runtime_revision":8})", false, false,
       nullptr},
      {"revision true", R"({"audio_engine":"categorical","model_directory":"/m","runtime_revision":true})", false,
       false, nullptr},
      {"revision 7.0", R"({"audio_engine":"categorical","model_directory":"/m","runtime_revision":7.0})", false,
       false, nullptr},
      {"revision required", R"({"audio_engine":"categorical","model_directory":"/m"})", true, true, nullptr},
      {"upper-case digests",
       R"({"audio_engine":"categorical","model_directory":"/m",)" + identity(std::string(64, 'A'), kSha2) + "}",
       true, false, nullptr},
      {"identity without manifest digest",
       R"({"audio_engine":"categorical","model_directory":"/m","model_identity":{"model_sha256":")" + kSha + "\"}}",
       true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = J(c.value);
    if (c.expected == nullptr) {
      EXPECT_TRUE(refused([&] { _validate_engine_options(value, c.require_current, c.require_revision); }));
    } else {
      // Comparing the dumped text also fixes the member order and the number form: 7 and 7.0 are
      // equal as Json values but differ as text.
      EXPECT_EQ(_validate_engine_options(value, c.require_current, c.require_revision).dump(), J(c.expected).dump());
    }
  }
  // Further identity members are kept, in a copy of its own.
  const auto value =
      J(R"({"audio_engine":"categorical","model_directory":"/m",)" + identity(kSha, kSha2, R"(,"trained":true)") + "}");
  // The extra member "trained" survives because the identity is copied whole once its two digests
  // pass.
  const auto record = _validate_engine_options(value);
  EXPECT_EQ(record["model_identity"]["trained"], true);
}

TEST(EngineOptions, CommandLineMayAddOrRepeatButNeverContradict) {
  // With nothing supplied and the default null base, the merge starts from an empty object, and
  // the validator fills in "auto".
  EngineArgs none;
  EXPECT_EQ(_engine_options_from_args(none).dump(), R"({"audio_engine":"auto"})");

  // One digest without the other is refused before any merging, so no base could supply the
  // missing half.
  EngineArgs half;
  half.model_sha256 = kSha;
  EXPECT_TRUE(refused([&] { _engine_options_from_args(half); }));

  const auto manifest = J(R"({"schema":"zelto.prepared-analysis@1","audio_engine":"categorical",
    "model_directory":"/m","runtime_revision":7,"model_identity":{"model_sha256":")" + kSha +
                          R"(","manifest_sha256":")" + kSha2 + R"(","trained":true}})");
  // "auto" on the command line is a value like any other, not a lack of preference, so it
  // contradicts the recorded "categorical".
  EngineArgs auto_engine;
  auto_engine.audio_engine = "auto";
  EXPECT_TRUE(refused([&] { _engine_options_from_args(auto_engine, manifest); }));

  EngineArgs same;
  same.audio_engine = "categorical";
  same.model_directory = "/m";
  // No digests were supplied, so the recorded identity passes through whole, "trained" included.
  EXPECT_EQ(_engine_options_from_args(same, manifest)["model_identity"]["trained"], true);

  EngineArgs other_dir = same;
  // Folders are compared as text: "/m/" does not equal the recorded "/m", even though both name
  // the same folder.
  other_dir.model_directory = "/m/";
  EXPECT_TRUE(refused([&] { _engine_options_from_args(other_dir, manifest); }));

  EngineArgs digests;
  digests.model_sha256 = kSha;
  digests.manifest_sha256 = kSha2;
  // The digests agree with the manifest, so the merge succeeds, but the supplied identity takes
  // the place of the recorded one and "trained" is gone from the result.
  const auto merged = _engine_options_from_args(digests, manifest);
  EXPECT_EQ(merged["model_identity"].dump(), J(R"({"model_sha256":")" + kSha + R"(","manifest_sha256":")" + kSha2 +
                                                "\"}")
                                                  .dump());
  EngineArgs other_digest = digests;
  other_digest.model_sha256 = std::string(64, 'c');
  EXPECT_TRUE(refused([&] { _engine_options_from_args(other_digest, manifest); }));

  // A categorical manifest must record the current revision.
  for (const char* revision : {"null", "6"}) {
    SCOPED_TRACE(revision);
    // The command line gives no revision here. In the merged record a null would be filled in with
    // the current revision; it is the check of the manifest itself that refuses it.
    auto old = manifest;
    old["runtime_revision"] = J(revision);
    EXPECT_TRUE(refused([&] { _engine_options_from_args(same, old); }));
  }
  // A prepare request's policy is merged without the manifest rule.
  EngineArgs revision;
  revision.runtime_revision = 7;
  // Without a schema member the separate manifest check is skipped, so the command line may supply
  // the revision that this policy lacks.
  const auto policy = J(R"({"audio_engine":"categorical","model_directory":"/m"})");
  EXPECT_EQ(_engine_options_from_args(revision, policy)["runtime_revision"], 7);
}

TEST(EngineOptions, CancelCheckFollowsTheFileSystem) {
  EngineArgs none;
  // An empty function converts to false. Callers have to test for that first, since calling an
  // empty std::function throws.
  EXPECT_FALSE(static_cast<bool>(_cancelled_from_args(none)));
  EngineArgs empty;
  // An empty name is an error, unlike no name at all, which simply means there is no cancel check.
  empty.cancel_file = "";
  EXPECT_TRUE(refused([&] { _cancelled_from_args(empty); }));

  audio_fixtures::TempDir dir;
  EngineArgs args;
  args.cancel_file = dir.file("cancel").string();
  // Obtained once, before the file exists. The answers below go from false to true and back, so
  // the check must ask the file system anew and not remember a result.
  const auto cancelled = _cancelled_from_args(args);
  ASSERT_TRUE(static_cast<bool>(cancelled));
  EXPECT_FALSE(cancelled());
  // An empty file is enough, because only existence counts. The temporary stream closes at the end
  // of the statement.
  std::ofstream(dir.file("cancel")) << "";
  EXPECT_TRUE(cancelled());
  std::filesystem::remove(dir.file("cancel"));
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("cancel"));
  EXPECT_FALSE(cancelled());  // a dangling link counts as absent
}

}  // namespace
