/*
 * Builds patch folders in temporary directories, hands them to the loader and checks either the
 * refusal code or the bound result. The first test runs a table of bad archives and signatures,
 * then confirms that no patch code was mapped. The second loads a well-formed patch and calls a
 * reader through the bound table. Nothing here undoes that binding, so the refusal test has to
 * come first when both share a process.
 */
#include "connectors/connector_patch_loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "connectors/deckbridge.hpp"
#include "core/digest.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/patch_fixture.hpp"

namespace connector_patch_loader {
namespace {

namespace fs = std::filesystem;
using patch_fixture::Entry;

// Dereferences the optional directly, so these tests need a build that has a patch target.
const patch_ids::PatchTarget& target() {
  static const auto t = *patch_ids::build_patch_target();
  return t;
}

void write(const fs::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the loader reads it.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A patch folder as the desktop program hands it to the engine.
void put(const fs::path& dir, const std::string& archive, const std::string& signature) {
  write(dir / "patch.zip", archive);
  write(dir / "patch.zip.sig", signature);
}

// Folds both outcomes into one text, so a bad patch that is accepted shows up as "loaded" against
// the expected code. Exceptions of other types pass through and fail the test.
std::string code_of_load(const fs::path& dir, const std::optional<std::string>& key) {
  try {
    load_patch_folder(dir, key, target());
    return "loaded";
  } catch (const LoadError& e) {
    return e.code();
  }
}

std::string random_bytes(std::size_t n) {
  // The fixed seed gives the same bytes on every run. Such data hardly compresses, so the 6 << 20
  // = 6291456 bytes asked for below keep the archive above its size limit.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(ConnectorPatchLoader, HostileArchivesAreRefusedAndNothingIsLoaded) {
  const auto key = patch_fixture::make_key_pair();
  const auto other_key = patch_fixture::make_key_pair();
  const std::string id = patch_fixture::patch_id(3, target());
  const std::string module = patch_fixture::test_module_bytes();
  // The module name stays the same while file and digest vary, so a case can declare a wrong file
  // or digest on its own.
  const auto module_json = [&](const std::string& file, const std::string& sha) {
    return nlohmann::json{{"name", "deckprobe"}, {"file", file}, {"sha256", sha}};
  };
  // Puts the descriptor first and the extra entries after it. An empty id_text stands for this
  // build's own id, which lets a case change the target without changing the id.
  const auto with_descriptor = [&](nlohmann::json modules, std::vector<Entry> extra, std::string id_text = "",
                                   patch_ids::PatchTarget t = target()) {
    if (id_text.empty()) id_text = id;
    std::vector<Entry> entries{{"patch.json", patch_fixture::descriptor(id_text, 3, t, modules).dump(), 0100644}};
    for (auto& e : extra) entries.push_back(std::move(e));
    return patch_fixture::make_zip(entries);
  };
  const std::string sha = digest::sha256_hex(module);
  const nlohmann::json good_modules = nlohmann::json::array({module_json("deckprobe.so", sha)});
  const std::string good = with_descriptor(good_modules, {{"deckprobe.so", module, 0100755}});
  // One byte over the extraction budget. Zeros compress to very little, so the archive itself
  // stays small and the refusal comes from unpacking, not from the limit on the file read.
  std::string bomb_content(patch_archive::kExtractBudget + 1, '\0');
  // Differs from this build in the version alone. Two cases use it and expect the same code: one
  // keeps this build's id in a descriptor for the other build, the other puts the other build's id
  // in a descriptor for this one.
  patch_ids::PatchTarget other_build = target();
  other_build.app_version = "9.9.9";

  struct Case {
    const char* name;
    std::string archive;
    std::optional<std::string> signature;  // signed with `key` when unset
    std::string code;
  };
  // The first four cases pair the good archive with a bad signature. The rest leave the signature
  // unset and get a valid one, so their refusal has to come from another check.
  const Case cases[] = {
      {"signature of another file", good, patch_fixture::sign(key, good + "x"), "signature_invalid"},
      {"signature by another key", good, patch_fixture::sign(other_key, good), "signature_invalid"},
      {"legacy signature", good, patch_fixture::sign(key, good, true), "signature_invalid"},
      {"garbage signature", good, std::string("bm90IGEgc2lnbmF0dXJl"), "signature_invalid"},
      {"wrong build", with_descriptor(good_modules, {{"deckprobe.so", module, 0100755}}, "", other_build), {},
       "patch_mismatch"},
      {"id of another build", with_descriptor(good_modules, {{"deckprobe.so", module, 0100755}},
                                              patch_fixture::patch_id(3, other_build)),
       {}, "patch_mismatch"},
      {"dot-dot name", with_descriptor(good_modules, {{"deckprobe.so", module}, {"../evil.so", "x"}}), {},
       "entry_disallowed"},
      {"absolute name", with_descriptor(good_modules, {{"deckprobe.so", module}, {"/tmp/evil.so", "x"}}), {},
       "entry_disallowed"},
      {"symlink entry", with_descriptor(good_modules, {{"deckprobe.so", "/usr/lib/libc.so.6", S_IFLNK | 0777}}), {},
       "entry_disallowed"},
      {"archive over 5 MiB",
       with_descriptor(good_modules, {{"deckprobe.so", module}, {"big.bin", random_bytes(6 << 20), {}, true}}), {},
       "unreadable"},
      {"zip bomb", with_descriptor(nlohmann::json::array({module_json("deckprobe.so", digest::sha256_hex(bomb_content))}),
                                   {{"deckprobe.so", bomb_content}}),
       {}, "extract_too_large"},
      {"letter-case duplicate",
       with_descriptor(nlohmann::json::array({module_json("deckprobe.so", sha), module_json("DECKPROBE.so", sha)}),
                       {{"deckprobe.so", module}, {"DECKPROBE.so", module}}),
       {}, "entry_disallowed"},
      {"module digest differs",
       with_descriptor(nlohmann::json::array({module_json("deckprobe.so", std::string(64, 'a'))}),
                       {{"deckprobe.so", module}}),
       {}, "module_invalid"},
      {"undeclared file", with_descriptor(good_modules, {{"deckprobe.so", module}, {"extra.so", "x"}}), {},
       "entry_disallowed"},
      {"source module", with_descriptor(nlohmann::json::array({module_json("deckprobe.py", sha)}),
                                        {{"deckprobe.py", "import os"}}),
       {}, "entry_disallowed"},
      {"reader package", [&] {
         // Built by hand because with_descriptor cannot add a field to the descriptor. The module
         // and its digest are the good ones, which leaves the packages entry as the only
         // difference.
         std::vector<Entry> e{{"patch.json", [&] {
                                 auto d = patch_fixture::descriptor(id, 3, target(), good_modules);
                                 d["packages"] = {{{"name", "pyrekordbox"}, {"dir", "site/pyrekordbox"}}};
                                 return d.dump();
                               }()},
                              {"deckprobe.so", module}};
         return patch_fixture::make_zip(e);
       }(),
       {}, "entry_disallowed"},
      {"no descriptor", patch_fixture::make_zip({{"deckprobe.so", module}}), {}, "patch_json_invalid"},
      {"not an archive", "PK\x03\x04 broken", {}, "zip_invalid"},
  };
  // Taken before the first load, so the comparison after the loop covers every case at once.
  const int before = patch_fixture::patch_code_mappings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps files of an earlier one from affecting the next.
    audio_fixtures::TempDir dir;
    put(dir.path(), c.archive, c.signature.value_or(patch_fixture::sign(key, c.archive)));
    EXPECT_EQ(code_of_load(dir.path(), key.public_key_text), c.code);
  }
  // Without a patch key in the build nothing is accepted, however it is signed.
  audio_fixtures::TempDir dir;
  // Archive and signature are both good here, so the absent key is the only ground for refusal.
  put(dir.path(), good, patch_fixture::sign(key, good));
  EXPECT_EQ(code_of_load(dir.path(), std::nullopt), "no_patch_key");
  EXPECT_EQ(patch_fixture::patch_code_mappings(), before);
  // The reader may be unset, so it is tested before the call; an unset reader or any other answer
  // passes.
  EXPECT_FALSE(deckbridge::readers().installed_version &&
               deckbridge::readers().installed_version("serato") == std::optional<std::string>("9.9.9-patched"));
}

TEST(ConnectorPatchLoader, SignedPatchIsLoadedFromMemoryAndBound) {
  const auto key = patch_fixture::make_key_pair();
  const auto patch = patch_fixture::good_patch(key, 4, target());
  audio_fixtures::TempDir dir;
  put(dir.path(), patch.archive, patch.signature);
  // Only growth is checked, not an exact number, since one library can be mapped in several
  // pieces.
  const int before = patch_fixture::patch_code_mappings();
  const LoadedPatch loaded = load_patch_folder(dir.path(), key.public_key_text, target());
  EXPECT_EQ(loaded.patch_id, patch.id);
  EXPECT_EQ(loaded.seq, 4u);
  EXPECT_EQ(loaded.modules, std::vector<std::string>{"deckprobe"});
  EXPECT_GT(patch_fixture::patch_code_mappings(), before);
  // The answer comes from the module's own code after the loader has returned, which shows both
  // that the table was bound and that the library is still open.
  EXPECT_EQ(deckbridge::readers().installed_version("serato"), std::optional<std::string>("9.9.9-patched"));
}

}  // namespace
}  // namespace connector_patch_loader
