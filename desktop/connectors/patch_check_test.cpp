/*
 * Exercises the patch check from HTTP answer to files on disk, against a loopback server and a
 * scratch folder. Service holds the answers a test chooses, and Fixture holds the store, a fresh
 * signing key and a context whose self-check loads the patch with the engine's loader. A test
 * publishes a patch, calls check and then inspects the outcome text, the version folder and the
 * active patch. The active patch and its key are process-wide state, so the fixtures set and reset
 * them around each test. The last tests cover the key's format, the analysis hooks, the bad list
 * and housekeeping.
 */
#include "connectors/patch_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sodium.h>

#include "analysis/analysis_commands.hpp"
#include "analysis/analysis_hooks.hpp"
#include "connectors/connector_http.hpp"
#include "connectors/patch_reverify.hpp"
#include "connectors/patch_run_copy.hpp"
#include "connectors/patch_store.hpp"
#include "context/app_config.hpp"
#include "core/patch_archive.hpp"
#include "connectors/connector_patch_loader.hpp"
#include "core/digest.hpp"
#include "core/dj_mask_test_support.hpp"
#include "shell/headless_app.hpp"
#include "support/loopback_server.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/patch_fixture.hpp"

namespace patch_check {
namespace {

namespace fs = std::filesystem;
using loopback_server::Reply;
using loopback_server::Request;

// Dereferences the optional directly, so these tests need a build whose version yields a target.
// It is computed once and shared by manifests, patches and folder names, which must all agree.
const patch_ids::PatchTarget& target() {
  static const auto t = *patch_store::current_patch_target();
  return t;
}

// Digest and size are computed from the archive as it is now. A test that alters the served
// archive afterwards leaves the manifest behind, which is how the size and digest refusals are
// provoked.
nlohmann::json manifest_for(const patch_fixture::Patch& p) {
  return {{"schema", "zelto.connector-patch-manifest@1"},
          {"patch_id", p.id},
          {"seq", p.seq},
          {"app_version", target().app_version},
          {"platform", target().platform},
          {"arch", target().arch},
          {"sha256", digest::sha256_hex(p.archive)},
          {"size", p.archive.size()},
          {"published_at", "2026-12-01"},
          {"zip_url", "/connectors/patch/" + p.id + ".zip"},
          {"sig_url", "/connectors/patch/" + p.id + ".sig"}};
}

// The engine's self-check, run by the engine's own patch loader on the
// private copy the desktop program hands to the engine.
std::optional<patch_install::SelfcheckOutput> loader_selfcheck(const patch_install::PatchBytes& bytes,
                                                               const std::string& key) {
  // Id and number come from the descriptor inside the archive, not from the manifest, so the
  // private copy is made under the identity that the patch itself declares.
  const auto opened = patch_archive::open_patch(bytes.archive);
  const auto& d = opened.descriptor.descriptor;
  auto copy = patch_run_copy::make_private_copy(bytes, {d["patch_id"], d["seq"]}, target(), key);
  try {
    const auto loaded = connector_patch_loader::load_patch_folder(copy->folder(), key, target());
    // The report sits between a noise line and stray blanks, so an installation succeeds only if
    // the JSON is found amid other output.
    return patch_install::SelfcheckOutput{
        "noise\n  " + nlohmann::json{{"event", "selfcheck_connectors"}, {"ok", true}, {"patched", loaded.modules}, {"failed", nlohmann::json::array()}}.dump() + "  \n",
        true};
  } catch (const std::exception&) {
    // A loader failure still answers with ok true, but with an empty patched list. Reading ok
    // alone could not tell this from success; the list of modules does.
    return patch_install::SelfcheckOutput{R"({"event":"selfcheck_connectors","ok":true,"patched":[],"failed":[]})", true};
  }
}

// The service stub: manifest, archive and signature answers chosen per test.
struct Service {
  // With these defaults the service offers no patch and has no files, so a test sets only the
  // answers it needs.
  Reply manifest{204, ""};
  Reply archive{404, ""};
  Reply signature{404, ""};
  // The handler reads the members at each request, so a test can change an answer between two
  // checks. It captures this, so the object must stay in place, and the replies are declared first
  // so that they outlive the server.
  loopback_server::LoopbackServer server{[this](const Request& r) {
    // The question mark separates the manifest query from the two file paths, which begin with the
    // same prefix.
    if (r.path.starts_with("/connectors/patch?")) return manifest;
    if (r.path.ends_with(".zip")) return archive;
    if (r.path.ends_with(".sig")) return signature;
    return Reply{404, ""};
  }};
  // Declared after the server because it needs the server's address, and therefore undone before
  // the server stops.
  connector_http::ScopedSettings settings{connector_http::Settings{server.base_url(), true}};

  // Sets all three answers from one patch so that they agree. It replaces whole replies, so a case
  // that damages one must do so after this call.
  void publish(const patch_fixture::Patch& p) {
    manifest = {200, manifest_for(p).dump()};
    archive = {200, p.archive};
    signature = {200, p.signature};
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
};

// Member order matters: the folder comes before the app and the paths made from it, and the key
// pair before the scoped key that uses its text.
struct Fixture {
  scratch_dir::ScratchDir dir;
  headless_app::HeadlessApp app{dir.path(), false};
  patch_fixture::KeyPair key = patch_fixture::make_key_pair();
  patch_store::ScopedPatchKey scoped_key{key.public_key_text};
  patch_transport::HttpPatchTransport transport;
  fs::path root = dir.path() / "connector-patches";
  fs::path version = root / target().app_version;

  // The slot outlives a fixture, so it is cleared on both sides; otherwise a patch activated in
  // one test could appear active in the next.
  Fixture() { patch_store::reset_slot_for_tests(); }
  ~Fixture() { patch_store::reset_slot_for_tests(); }

  // The given key is used only for the check itself; the self-check keeps using the fixture's own
  // key. Passing nothing therefore tests a program without a patch key.
  PatchCheckOutcome check(std::optional<std::string> public_key) {
    PatchCheckContext c{root,
                        target(),
                        &transport,
                        [this](const patch_install::PatchBytes& b) { return loader_selfcheck(b, key.public_key_text); },
                        [this] { patch_store::refresh_active_connector_patch(app); },
                        public_key};
    return check_for_patch(c);
  }
  PatchCheckOutcome check() { return check(key.public_key_text); }
  // A missing version folder gives an empty list instead of an exception. The names are sorted
  // because directory order is unspecified, and the tests compare whole lists.
  std::vector<std::string> version_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(version, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string text(const PatchCheckOutcome& o) {
  return o.slot_text() + (o.patch_id ? " " + *o.patch_id : "");
}

// Every folder and file below `root` whose mode is not owner-only (0700 for
// folders, 0600 for files), with its mode; links are not followed.
std::vector<std::string> not_owner_only(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // The iteration starts below the root, so the root's own mode is not reported. Modes are printed
  // in decimal: a folder with 0755 would appear as 493.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const bool folder = it->symlink_status().type() == fs::file_type::directory;
    const int mode = dj_mask_test::mode_of(it->path());
    if (mode != (folder ? 0700 : 0600)) out.push_back(it->path().lexically_relative(root).string() + " " + std::to_string(mode));
  }
  return out;
}

TEST(PatchCheck, InstallsServesEveryRunFromAVerifiedCopyAndRevokes) {
  // Under the DJ's usual mask, as the program runs: what the patch puts on
  // disk is the program's own, owner-only.
  dj_mask_test::ScopedMasks masks(022, "022");
  Fixture f;
  Service service;
  const auto patch = patch_fixture::good_patch(f.key, 5, target());
  service.publish(patch);
  EXPECT_EQ(text(f.check()), "installed " + patch.id);
  // Checked before the modes, because not_owner_only would return the same empty list for a folder
  // that does not exist.
  EXPECT_TRUE(fs::exists(f.version / patch.id / "deckprobe.so"));
  EXPECT_EQ(not_owner_only(f.root), std::vector<std::string>{});
  // Folders an entry would need are made owner-only too.
  const fs::path nested = f.dir.path() / "nested";
  ASSERT_TRUE(fs::create_directory(nested));
  fs::permissions(nested, fs::perms(0700));
  // The folder site does not exist yet, so extracting this entry has to create the parent as well
  // as pyrekordbox, and the check below covers both.
  patch_install::extract_archive_entry(nested, {"site", "pyrekordbox"}, true, nullptr);
  EXPECT_TRUE(fs::is_directory(nested / "site" / "pyrekordbox"));
  EXPECT_EQ(not_owner_only(nested), std::vector<std::string>{});
  const auto active = patch_store::current_connector_patch(f.app);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->patch_id, patch.id);
  EXPECT_EQ(patch_store::read_max_seq(f.root, target().app_version), 5u);

  // Each engine run gets a private read-only copy that the engine accepts.
  {
    auto run = patch_run_copy::prepare_engine_patch_dir(f.app);
    ASSERT_TRUE(run && run->copy);
    EXPECT_NE(run->copy->folder(), active->folder);
    EXPECT_TRUE(fs::exists(run->copy->folder() / "patch.zip"));
    // Only the owner's write bit is examined: the copy handed to the engine must lack it, although
    // the program created the file itself.
    EXPECT_EQ(fs::status(run->copy->folder() / "deckprobe.so").permissions() & fs::perms::owner_write, fs::perms::none);
    // The list starts with a stale entry for the same variable. A size of 2 afterwards shows that
    // the entry was replaced, since a mere append would give 3.
    std::vector<std::string> env{"ZELTO_CONNECTOR_PATCH_DIR=/elsewhere", "HOME=/h"};
    patch_run_copy::apply_patch_env(env, run);
    EXPECT_EQ(env.back(), "ZELTO_CONNECTOR_PATCH_DIR=" + run->copy->folder().string());
    EXPECT_EQ(env.size(), 2u);
  }
  // An engine command asking for the installed folder gets a fresh verified copy.
  {
    // Naming the installed folder is answered with a copy, and keep_alive holds that copy for as
    // long as the run needs it. A different folder is passed through unchanged, and no folder
    // stays none.
    const auto run = patch_run_copy::patch_for_engine_run(f.app, active->folder.string());
    ASSERT_TRUE(run.folder && run.keep_alive);
    EXPECT_NE(*run.folder, active->folder.string());
    EXPECT_TRUE(fs::exists(fs::path(*run.folder) / "patch.zip.sig"));
    EXPECT_EQ(patch_run_copy::patch_for_engine_run(f.app, "/elsewhere").folder, "/elsewhere");
    EXPECT_FALSE(patch_run_copy::patch_for_engine_run(f.app, std::nullopt).folder);
  }

  // Offered again and still intact: nothing is downloaded.
  const auto before = service.paths().size();
  // The single extra request is the manifest query; a download would have added the archive and
  // signature paths as well.
  EXPECT_EQ(text(f.check()), "up_to_date " + patch.id);
  EXPECT_EQ(service.paths().size(), before + 1);

  // No patch published any more: revoked, only the state files stay.
  service.manifest = {204, ""};
  EXPECT_EQ(text(f.check()), "revoked " + patch.id);
  // max_seq.json survives the revocation, so the sequence floor stays in force and an older patch
  // cannot follow a revoked one.
  EXPECT_EQ(f.version_files(), (std::vector<std::string>{"max_seq.json"}));
  EXPECT_FALSE(patch_store::current_connector_patch(f.app));
  EXPECT_FALSE(patch_run_copy::prepare_engine_patch_dir(f.app));
  // The active file is gone by now, so the same answer from the service gives none and not a
  // second revocation.
  EXPECT_EQ(text(f.check()), "none");
}

TEST(PatchCheck, APatchFolderChangedAfterActivationIsNeverHandedToTheEngine) {
  // The changes cover both directions: something extra in the folder, be it a file, link or empty
  // folder, and something installed that is altered or missing. Checking only the listed modules
  // would overlook the extras.
  const auto tamper = std::vector<std::pair<const char*, std::function<void(const fs::path&)>>>{
      {"file added", [](const fs::path& p) { std::ofstream(p / "evil.so") << "x"; }},
      {"module changed", [](const fs::path& p) { std::ofstream(p / "deckprobe.so", std::ios::app) << "x"; }},
      {"module deleted", [](const fs::path& p) { fs::remove(p / "deckprobe.so"); }},
      {"link placed", [](const fs::path& p) { fs::create_symlink("/etc/passwd", p / "link"); }},
      {"empty folder", [](const fs::path& p) { fs::create_directory(p / "site"); }},
  };
  for (const auto& [name, change] : tamper) {
    SCOPED_TRACE(name);
    Fixture f;
    Service service;
    const auto patch = patch_fixture::good_patch(f.key, 2, target());
    service.publish(patch);
    ASSERT_EQ(f.check().result, "installed");
    ASSERT_TRUE(patch_store::current_connector_patch(f.app));  // loaded once, before the change
    change(f.version / patch.id);
    // This call comes first, so it is the one that must notice the change even though the patch
    // was already loaded. The lines after it show that the patch is no longer active and its files
    // are gone.
    EXPECT_FALSE(patch_run_copy::prepare_engine_patch_dir(f.app));
    EXPECT_FALSE(patch_store::current_connector_patch(f.app));
    EXPECT_EQ(f.version_files(), (std::vector<std::string>{"max_seq.json"}));
  }
}

// Each case sets up the service, runs one check in a fresh fixture and compares the code.
// Afterwards no patch may be active, no staging folder may remain and no patch code may have been
// mapped into the process.
TEST(PatchCheck, RefusalsCarryTheirCodeAndLeaveTheStoreUntouched) {
  const auto key = patch_fixture::make_key_pair();
  const auto good = patch_fixture::good_patch(key, 7, target());
  const std::string module = patch_fixture::test_module_bytes();
  // Signs the altered archive again, and publish computes its digest and size anew. Everything up
  // to the signature therefore holds, and the refusal must come from the archive's contents.
  const auto build = [&](std::vector<patch_fixture::Entry> entries) {
    patch_fixture::Patch p = good;
    p.archive = patch_fixture::make_zip(entries);
    p.signature = patch_fixture::sign(key, p.archive);
    return p;
  };
  auto entries = patch_fixture::good_entries(good.id, 7, target());
  patch_ids::PatchTarget other = target();
  other.app_version = "1.0.0";
  struct Case {
    const char* name;
    std::function<void(Service&)> serve;
    std::string expected;
  };
  // The edit is captured by copy because the returned function runs long after this call has
  // ended. The manifest is built afresh for each case, so one edit cannot leak into another.
  const auto publish_with = [&](std::function<void(nlohmann::json&)> edit) {
    return [&, edit](Service& s) {
      s.publish(good);
      auto m = manifest_for(good);
      edit(m);
      s.manifest = {200, m.dump()};
    };
  };
  // The sizes sit just past their limits: 16385 is 16 KiB plus one byte and 5242881 is 5 MiB plus
  // one. Where several checks could apply, the expected code is that of the first one reached.
  const Case cases[] = {
      {"service error", [](Service& s) { s.manifest = {500, ""}; }, "offline"},
      {"redirect", [](Service& s) { s.manifest = {302, "", {{"Location", "http://127.0.0.1:1/x"}}}; }, "offline"},
      {"manifest over 16 KiB", [](Service& s) { s.manifest = {200, std::string(16385, ' ')}; }, "rejected:manifest_invalid"},
      {"manifest over 16 KiB undeclared", [](Service& s) { s.manifest = {200, std::string(16385, ' '), {}, false}; },
       "rejected:manifest_invalid"},
      {"another version", publish_with([&](auto& m) { m["app_version"] = "1.0.0"; }), "rejected:manifest_invalid"},
      {"upper-case digest", publish_with([](auto& m) {
         std::string d = m["sha256"];
         for (auto& c : d) c = static_cast<char>(std::toupper(c));
         m["sha256"] = d;
       }), "rejected:manifest_invalid"},
      {"size zero", publish_with([](auto& m) { m["size"] = 0; }), "rejected:manifest_invalid"},
      {"size over the limit", publish_with([](auto& m) { m["size"] = 5242881; }), "rejected:manifest_invalid"},
      {"foreign archive path", publish_with([](auto& m) { m["zip_url"] = "https://elsewhere/x.zip"; }),
       "rejected:manifest_invalid"},
      {"archive one byte longer", [&](Service& s) { s.publish(good); s.archive.body += "x"; }, "rejected:size_mismatch"},
      {"archive over 5 MiB", [&](Service& s) { s.publish(good); s.archive.body.assign(6 << 20, 'x'); }, "rejected:too_large"},
      {"archive missing", [&](Service& s) { s.publish(good); s.archive = {404, ""}; }, "rejected:download_failed"},
      // A service that accepts and never answers, or sends a few bytes and goes silent.
      {"manifest never answers", [](Service& s) { s.manifest = {200, "{}", {}, true, 0}; }, "offline"},
      {"manifest goes silent", [&](Service& s) {
         // The stall position counts from the start of the reply, head included, so head size plus
         // 5 lets five bytes of the body through. It is set after publish, which would otherwise
         // overwrite it.
         s.publish(good);
         s.manifest.stall_after = loopback_server::LoopbackServer::head_of(s.manifest).size() + 5;
       }, "offline"},
      {"archive never answers", [&](Service& s) { s.publish(good); s.archive.stall_after = 0; }, "rejected:download_failed"},
      {"archive goes silent", [&](Service& s) {
         s.publish(good);
         s.archive.stall_after = loopback_server::LoopbackServer::head_of(s.archive).size() + 100;
       }, "rejected:download_failed"},
      {"signature of 4097 bytes", [&](Service& s) { s.publish(good); s.signature.body.assign(4097, 'A'); },
       "rejected:too_large"},
      {"other bytes, same size", [&](Service& s) {
         s.publish(good);
         // Flipping the lowest bit of the last byte keeps the length, so the size check passes and
         // the digest check has to catch the change.
         s.archive.body.back() ^= 1;
       }, "rejected:sha256_mismatch"},
      {"signature of another file", [&](Service& s) { s.publish(good); s.signature.body = patch_fixture::sign(key, "other"); },
       "rejected:signature_invalid"},
      {"dot-dot entry", [&](Service& s) {
         // Works on a copy, since the entries are shared by the cases that follow.
         auto e = entries;
         e.push_back({"../evil.so", "x"});
         s.publish(build(e));
       }, "rejected:entry_disallowed"},
      {"symlink entry", [&](Service& s) {
         auto e = entries;
         // Octal 0120777 is the Unix mode of a symbolic link: type 0120000 with permissions 0777.
         // The entry's name and content stay valid, so the type alone causes the refusal.
         e[1].unix_mode = 0120777;
         s.publish(build(e));
       }, "rejected:entry_disallowed"},
      {"wrong build in descriptor", [&](Service& s) {
         auto e = entries;
         // Entry 0 is the descriptor. Only its target changes while its modules are carried over,
         // so the manifest fits this build and the mismatch shows up only inside the signed
         // archive.
         e[0].content = patch_fixture::descriptor(good.id, 7, other, nlohmann::json::parse(e[0].content)["modules"]).dump();
         s.publish(build(e));
       }, "rejected:patch_mismatch"},
      {"module digest differs", [&](Service& s) {
         auto e = entries;
         // Entry 1 is a module. Its content grows by one byte while the descriptor keeps the old
         // digest, so the two disagree although the archive's own signature is valid.
         e[1].content += "x";
         s.publish(build(e));
       }, "rejected:module_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A request that goes silent ends after a second of it, long before its
    // total limit.
    f.transport = patch_transport::HttpPatchTransport(
        {.manifest_total = std::chrono::minutes(10), .download_total = std::chrono::minutes(10), .stall = std::chrono::seconds(1)});
    // The patches here are signed with the key shared by the cases, not the fixture's, so the
    // store must use that one too. Being declared after the fixture, it is undone first.
    patch_store::ScopedPatchKey k(key.public_key_text);
    Service service;
    c.serve(service);
    // Counted before the check so that the comparison afterwards shows only what this check
    // mapped, whatever earlier tests have left behind.
    const int mapped = patch_fixture::patch_code_mappings();
    EXPECT_EQ(f.check(key.public_key_text).slot_text(), c.expected);
    EXPECT_EQ(patch_fixture::patch_code_mappings(), mapped);
    EXPECT_FALSE(patch_store::current_connector_patch(f.app));
    EXPECT_FALSE(fs::exists(f.version / "active.json"));
    // Many cases are refused before the root folder exists; the error code then makes the loop run
    // zero times instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(f.root, ec))
      EXPECT_FALSE(e.path().filename().string().starts_with("staging-"));
  }
}

// Base64 text to bytes; nothing when it is not Base64.
std::optional<std::string> unbase64(const std::string& text) {
  // Decoded bytes take at most three quarters of the text's length, so a buffer of the text's size
  // is enough; it is cut to the real length at the end.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // Line breaks are skipped. With no end pointer passed, the call fails if any text is left
  // undecoded, so trailing junk gives nothing and not a shortened result.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

TEST(PatchKey, TheDesktopAndTheEngineCheckPatchesWithTheConfigurationsUpdateKey) {
  const auto configured = app_config::embedded_text_at("/plugins/updater/pubkey");
  ASSERT_TRUE(configured.has_value());
  // With an override in force the signing key may differ from the embedded one, so they are
  // compared only without it. The comparisons below hold either way.
  if (!app_config::signing_key_overridden()) {
    EXPECT_EQ(app_config::signing_public_key(), configured);
  }
  EXPECT_EQ(patch_store::patch_public_key(), app_config::signing_public_key());
  EXPECT_EQ(patch_archive::build_patch_public_key(), app_config::signing_public_key());
  // The key is a minisign public-key file: a comment line, then "Ed", the
  // key id and the 32-byte Ed25519 key.
  const auto file = unbase64(*app_config::signing_public_key());
  ASSERT_TRUE(file.has_value());
  const std::size_t nl = file->find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(file->starts_with("untrusted comment: "));
  std::string line = file->substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto key = unbase64(line);
  ASSERT_TRUE(key.has_value());
  // 42 is 2 bytes for the algorithm, 8 for the key id and 32 for the key itself.
  EXPECT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // A patch signed with another key does not pass the configured one.
  const auto stranger = patch_fixture::make_key_pair();
  const auto patch = patch_fixture::good_patch(stranger, 1, target());
  // Passing with its own key first shows that the patch is intact, so the failure on the next line
  // can only be due to the key.
  EXPECT_TRUE(patch_archive::verify_patch_signature(patch.archive, patch.signature, stranger.public_key_text));
  EXPECT_FALSE(patch_archive::verify_patch_signature(patch.archive, patch.signature, *patch_store::patch_public_key()));
}

TEST(PatchCheck, WithoutAPatchKeyNothingIsEverInstalled) {
  Fixture f;
  Service service;
  service.publish(patch_fixture::good_patch(f.key, 1, target()));
  // The patch is properly signed, so the missing key is the sole reason for the refusal. The
  // up-to-date check is skipped as well, as it needs the key.
  EXPECT_EQ(f.check(std::nullopt).slot_text(), "rejected:signature_invalid");
  EXPECT_EQ(service.paths().size(), 3u);  // both files were downloaded first
}

TEST(PatchStore, TheAnalysisRunsGetTheActivePatchAndMarkItBad) {
  // Must come before the registration, which changes the global hooks, so that they are put back
  // when the test ends.
  analysis_hooks::ScopedHooks restore([](analysis_hooks::Hooks&) {});
  analysis_commands::register_analysis_services();
  Fixture f;
  EXPECT_FALSE(analysis_hooks::active_patch(f.app));
  Service service;
  service.publish(patch_fixture::good_patch(f.key, 4, target()));
  ASSERT_EQ(f.check().result, "installed");
  const auto active = patch_store::current_connector_patch(f.app);
  ASSERT_TRUE(active);
  const auto seen = analysis_hooks::active_patch(f.app);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->patch_id, active->patch_id);
  EXPECT_EQ(seen->folder, active->folder);
  EXPECT_EQ(seen->seq, 4u);
  // Marks the patch through the hook and not through the store, then looks at both: the two must
  // drop the same patch.
  analysis_hooks::mark_patch_bad(f.app, *seen, "analysis_failed");
  EXPECT_FALSE(patch_store::current_connector_patch(f.app));
  EXPECT_FALSE(analysis_hooks::active_patch(f.app));
  std::ifstream bad(f.version / "bad.json");
  // Searches the raw text for the id, so the test does not depend on the layout of the file.
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(bad), {}).find(active->patch_id), std::string::npos);
}

TEST(PatchStore, BadListAndSequenceFloor) {
  Fixture f;
  Service service;
  const auto p1 = patch_fixture::good_patch(f.key, 3, target());
  service.publish(p1);
  ASSERT_EQ(f.check().result, "installed");
  const auto active = patch_store::current_connector_patch(f.app);
  ASSERT_TRUE(active);
  // A failed run marks the patch bad: it is dropped and never offered again.
  patch_store::mark_connector_patch_bad(f.app, *active, "analysis_failed");
  EXPECT_FALSE(patch_store::current_connector_patch(f.app));
  EXPECT_EQ(f.version_files(), (std::vector<std::string>{"bad.json", "max_seq.json"}));
  EXPECT_EQ(f.check().slot_text(), "rejected:marked_bad");
  // A lower sequence number than one already activated is a roll-back.
  service.publish(patch_fixture::good_patch(f.key, 2, target()));
  // Patch 2 has an id that was never marked bad, so it gets past that list and is stopped by the
  // floor of 3 left by the first patch.
  EXPECT_EQ(f.check().slot_text(), "rejected:seq_rollback");
  // The bad list keeps the newest 32 ids, a repeated id moving to the end.
  for (int i = 1; i <= 33; ++i) patch_store::mark_connector_patch_bad(f.app, {patch_fixture::patch_id(100 + i, target()), {}, 1}, "x");
  // By now the ids 3 and 101 to 133 have been marked, 34 in all, so 102 to 133 remain. Marking 110
  // again moves it to the back without adding an entry, which leaves 102 in front.
  patch_store::mark_connector_patch_bad(f.app, {patch_fixture::patch_id(110, target()), {}, 1}, "x");
  const auto ids = patch_store::read_bad_patch_ids(f.root, target().app_version);
  ASSERT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids.front(), patch_fixture::patch_id(102, target()));
  EXPECT_EQ(ids.back(), patch_fixture::patch_id(110, target()));
}

// The store's housekeeping removes what the program installed and no
// longer needs (other versions' folders, superseded patches, temporaries,
// a staging folder an install left an hour ago), and nothing else: the
// state files, the patch kept, a staging folder an install is still
// filling, a link, and the DJ's files and folders there stay.
TEST(PatchStore, HousekeepingRemovesOnlyWhatTheProgramInstalled) {
  Fixture f;
  const std::string older = patch_fixture::patch_id(2, target()), kept = patch_fixture::patch_id(3, target());
  // Sets mode 0700 explicitly so that the folders look like the program's own whatever mask the
  // test runs under.
  const auto folder = [](const fs::path& p) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  const auto file = [](const fs::path& p) {
    std::ofstream(p) << "x";
    return p;
  };
  folder(f.version);
  scratch_dir::ScratchDir outside;
  // The link has a version's name but leads outside the root. It must survive, which also means
  // that its target is not emptied through it.
  fs::create_directory_symlink(outside.path(), f.root / "0.9.0");
  const auto an_hour_and_more_ago = fs::file_time_type::clock::now() - std::chrono::minutes(61);
  // Building the table creates the files and folders, so the version folder and the link had to
  // exist before it. The flag says whether the path must be gone afterwards.
  const struct {
    const char* what;
    fs::path path;
    bool removed;
  } rows[] = {
      {"another version's folder", folder(f.root / "1.0.0"), true},
      {"a staging folder an install left", folder(f.root / "staging-17"), true},
      {"a superseded patch", folder(f.version / older), true},
      {"its archive", file(f.version / (older + ".zip")), true},
      {"its signature", file(f.version / (older + ".zip.sig")), true},
      {"a temporary", file(f.version / ".tmpAb12Cd"), true},
      {"the patch kept", folder(f.version / kept), false},
      {"its archive, kept", file(f.version / (kept + ".zip")), false},
      {"a state file", file(f.version / "max_seq.json"), false},
      {"a staging folder being filled", folder(f.root / "staging-18"), false},
      {"a link at a version's name", f.root / "0.9.0", false},
      {"the DJ's folder", folder(f.root / "mine"), false},
      {"the DJ's file", file(f.version / "notes.txt"), false},
      {"the DJ's folder beside the patches", folder(f.version / "old patches"), false},
  };
  // Back-dated by 61 minutes, just past the hour, while staging-18 keeps its fresh time. Age is
  // the only difference between the two.
  fs::last_write_time(f.root / "staging-17", an_hour_and_more_ago);
  patch_store::prune_version_folder(f.version, kept);
  patch_store::remove_other_version_folders(f.root, target().app_version);
  // symlink_status looks at the link itself, so the row for the link tests whether it is still
  // there and not whether its target is.
  for (const auto& row : rows) EXPECT_EQ(fs::exists(fs::symlink_status(row.path)), !row.removed) << row.what;
  EXPECT_TRUE(fs::exists(f.version));
}

}  // namespace
}  // namespace patch_check
