// The updater against an update service on 127.0.0.1: manifests, packages
// signed with a key made here, and a program folder of small scripts that
// say which version they are.
#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "connectors/connector_http.hpp"
#include "context/app_config.hpp"
#include "core/patch_archive.hpp"
#include "core/subprocess.hpp"
#include "testutil/patch_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/scratch_dir.hpp"
#include "shell/tar_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using loopback_server::Reply;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// A program folder whose `zelto-key` prints its version.
void make_program(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "resources");
  write_file(dir / "zelto-key", "#!/bin/sh\necho " + version + "\n", kExecutable);
  write_file(dir / "resources" / "notes.txt", "files of " + version + "\n");
}

std::string run_program(const fs::path& program) {
  const auto r = subprocess::run({program.string()});
  return r.ok() ? r.out : "failed: " + r.err;
}

// The gzip-compressed tar archive of a folder.
std::string pack(const fs::path& dir, const fs::path& out) {
  const auto r = subprocess::run({"tar", "--create", "--gzip", "--file", out.string(), "--directory", dir.string(), "."});
  if (!r.ok()) throw std::runtime_error("tar: " + r.err);
  return read_file(out);
}

// The update service: the manifest and the package, answered as set.
class Service {
 public:
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const { return server_.base_url() + path; }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.path);
    return out;
  }

 private:
  Reply answer(const loopback_server::Request& r) {
    std::lock_guard lock(mu_);
    const auto it = routes_.find(r.path);
    return it == routes_.end() ? Reply{404, "{}"} : it->second;
  }
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  loopback_server::LoopbackServer server_{[this](const loopback_server::Request& r) { return answer(r); }};
};

struct Fixture {
  scratch_dir::ScratchDir dir;
  patch_fixture::KeyPair key = patch_fixture::make_key_pair();
  Service service;
  fs::path program_dir = dir.path() / "install" / "zelto-key-app";
  connector_http::ScopedSettings http{{"http://127.0.0.1", true}};
  std::optional<updater::ScopedSettings> scoped;

  Fixture() {
    make_program(program_dir, "2.6.0");
    updater::Settings s;
    s.endpoint = service.url("/app-update/latest.json");
    s.public_key = key.public_key_text;
    s.current_version = "2.6.0";
    s.platform = "linux-x86_64";
    s.program_file = program_dir / "zelto-key";
    // A silent service ends a transfer after a second, long before its total limit.
    s.manifest_timeout = std::chrono::minutes(10);
    s.download_timeout = std::chrono::minutes(10);
    s.stall_timeout = std::chrono::seconds(1);
    scoped.emplace(s);
    updater::reset_state();
  }
  ~Fixture() { updater::reset_state(); }

  // A package of release `version`, signed by `signer` as a release is.
  std::string package_of(const std::string& version) {
    const fs::path src = dir.path() / ("src-" + version);
    make_program(src, version);
    return pack(src, dir.path() / ("pkg-" + version + ".tar.gz"));
  }
  // A package of `version` under a manifest that announces it, signed by `signer`.
  std::string publish(const std::string& version, const patch_fixture::KeyPair& signer) {
    const std::string package = package_of(version);
    publish_bytes(version, package, patch_fixture::sign(signer, package, false, patch_fixture::release_comment(version)));
    return package;
  }
  std::string sign_release(const std::string& package, const std::string& version) const {
    return patch_fixture::sign(key, package, false, patch_fixture::release_comment(version));
  }
  void publish_bytes(const std::string& version, const std::string& package, const std::string& signature) {
    service.route("/pkg.tar.gz", Reply{200, package});
    const Json manifest{{"version", version},
                        {"notes", "### Novedades\n- más rápido"},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", service.url("/pkg.tar.gz")}, {"signature", signature}}}}}};
    service.route("/app-update/latest.json", Reply{200, manifest.dump()});
  }
  // Every entry beside the program's folder (staging folders must be gone).
  std::vector<std::string> install_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(program_dir.parent_path())) out.push_back(e.path().filename().string());
    return out;
  }
};

std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const updater::UpdaterError& e) {
    return e.code();
  }
  return "no error";
}

TEST(Updater, VersionsCompareByNumberThenPreRelease) {
  const struct {
    const char *a, *b;
    std::optional<int> order;
  } cases[] = {
      {"2.7.0", "2.6.0", 1},        {"2.6.0", "2.6.0", 0},         {"v2.6.10", "2.6.9", 1},
      {"1.2.3", "1.2.3-beta.2", 1}, {"1.2.3-beta.10", "1.2.3-beta.2", 1}, {"1.2.3-beta", "1.2.3-beta.1", -1},
      {"1.2.3-1", "1.2.3-alpha", -1}, {"2.6", "2.6.0", std::nullopt},  {"2.6.0-", "2.6.0", std::nullopt},
      {"x.1.2", "1.1.2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order);
  }
}

TEST(Updater, TheDefaultBuildUsesTheConfigurationsEndpointAndTheOneSigningKey) {
  const updater::Settings s = updater::default_settings();
  EXPECT_EQ(s.public_key, app_config::signing_public_key());
  EXPECT_EQ(s.current_version, app_config::embedded().version);
  EXPECT_TRUE(s.endpoint.starts_with("https://")) << s.endpoint;
  EXPECT_TRUE(s.endpoint.ends_with("/app-update/latest.json")) << s.endpoint;
  EXPECT_EQ(s.program_file.filename(), fs::read_symlink("/proc/self/exe").filename());
}

TEST(Updater, NoUpdateWhenTheServiceHasNothingNewer) {
  Fixture f;
  const struct {
    const char* name;
    Reply manifest;
  } cases[] = {
      {"204", Reply{204, ""}},
      {"same version", Reply{200, R"({"version":"2.6.0","platforms":{}})"}},
      {"older version", Reply{200, R"({"version":"v2.5.9","platforms":{}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.service.route("/app-update/latest.json", c.manifest);
    EXPECT_EQ(updater::run_command("check", [](const Json&) {}), Json(nullptr));
    // Without an update found, nothing is downloaded or installed.
    EXPECT_EQ(code_of([] { updater::run_command("download_and_install", [](const Json&) {}); }), "no_update");
  }
  EXPECT_EQ(run_program(f.program_dir / "zelto-key"), "2.6.0\n");
}

TEST(Updater, InstallsASignedPackageInPlaceOfTheProgramFolderWithProgress) {
  Fixture f;
  const std::string package = f.publish("2.7.0", f.key);
  const Json found = updater::run_command("check", [](const Json&) {});
  EXPECT_EQ(found, Json::parse(R"({"version":"2.7.0","currentVersion":"2.6.0","date":"2026-12-01T10:00:00Z",)"
                               R"("body":"### Novedades\n- más rápido"})"));
  std::vector<Json> events;
  EXPECT_EQ(updater::run_command("download_and_install", [&](const Json& e) { events.push_back(e); }), Json(nullptr));

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::size_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());

  EXPECT_EQ(run_program(f.program_dir / "zelto-key"), "2.7.0\n");
  EXPECT_EQ(read_file(f.program_dir / "resources" / "notes.txt"), "files of 2.7.0\n");
  EXPECT_EQ(f.install_entries(), std::vector<std::string>{"zelto-key-app"});  // the old copy is gone
  // The installed update is not offered or installed again.
  EXPECT_EQ(code_of([] { updater::run_command("install", [](const Json&) {}); }), "no_update");
}

TEST(Updater, EveryFailureLeavesTheOldProgramWholeAndRunning) {
  const patch_fixture::KeyPair stranger = patch_fixture::make_key_pair();
  const struct {
    const char* name;
    std::function<void(Fixture&)> publish;
    const char* check_code;  // the check's failure, or "" when it finds the update
    const char* install_code;
  } cases[] = {
      {"signed with another key", [&](Fixture& f) { f.publish("2.7.0", stranger); }, "", "signature_invalid"},
      {"signature of other bytes",
       [](Fixture& f) {
         const std::string pkg = f.publish("2.7.0", f.key);
         f.publish_bytes("2.7.0", pkg + "x", f.sign_release(pkg, "2.7.0"));
       },
       "", "signature_invalid"},
      {"legacy signature form",
       [](Fixture& f) {
         const std::string pkg = f.publish("2.7.0", f.key);
         f.publish_bytes("2.7.0", pkg, patch_fixture::sign(f.key, pkg, true, patch_fixture::release_comment("2.7.0")));
       },
       "", "signature_invalid"},
      {"truncated download",
       [](Fixture& f) {
         const std::string pkg = f.publish("2.7.0", f.key);
         f.service.route("/pkg.tar.gz", Reply{200, pkg.substr(0, pkg.size() / 2),
                                              {{"Content-Length", std::to_string(pkg.size())}}, false});
       },
       "", "download_failed"},
      {"package host never answers",
       [](Fixture& f) {
         const std::string pkg = f.publish("2.7.0", f.key);
         f.service.route("/pkg.tar.gz", Reply{200, pkg, {}, true, 0});
       },
       "", "download_failed"},
      {"package goes silent after a few bytes",
       [](Fixture& f) {
         const Reply whole{200, f.publish("2.7.0", f.key)};
         f.service.route("/pkg.tar.gz", Reply{200, whole.body, {}, true, loopback_server::LoopbackServer::head_of(whole).size() + 5});
       },
       "", "download_failed"},
      {"manifest never answers",
       [](Fixture& f) { f.service.route("/app-update/latest.json", Reply{200, "{}", {}, true, 0}); },
       "manifest_unavailable", ""},
      {"package missing", [](Fixture& f) { f.publish("2.7.0", f.key); f.service.route("/pkg.tar.gz", Reply{404, ""}); },
       "", "download_failed"},
      {"signed bytes that are no archive",
       [](Fixture& f) { f.publish_bytes("2.7.0", "not a tarball", f.sign_release("not a tarball", "2.7.0")); }, "",
       "install_failed"},
      {"archive without the program",
       [](Fixture& f) {
         const fs::path src = f.dir.path() / "empty";
         fs::create_directories(src / "resources");
         write_file(src / "resources" / "notes.txt", "no program\n");
         const std::string pkg = pack(src, f.dir.path() / "empty.tar.gz");
         f.publish_bytes("2.7.0", pkg, f.sign_release(pkg, "2.7.0"));
       },
       "", "install_failed"},
      {"archive with a link",
       [](Fixture& f) {
         const fs::path src = f.dir.path() / "linked";
         make_program(src, "2.7.0");
         fs::create_symlink("/etc/passwd", src / "resources" / "passwd");
         const std::string pkg = pack(src, f.dir.path() / "linked.tar.gz");
         f.publish_bytes("2.7.0", pkg, f.sign_release(pkg, "2.7.0"));
       },
       "", "install_failed"},
      {"unpacks past its bound",
       [](Fixture& f) {
         // The program, then a file whose header declares more than the
         // bound: refused at its header, before any of it is written.
         const std::string pkg = tar_test::gzip(tar_test::Tar()
                                                    .file("zelto-key", "#!/bin/sh\necho 2.7.0\n", 0755)
                                                    .cut_off("resources/huge", updater::kMaxUnpackedBytes + 1));
         f.publish_bytes("2.7.0", pkg, f.sign_release(pkg, "2.7.0"));
       },
       "", "too_large"},
      {"service error", [](Fixture& f) { f.service.route("/app-update/latest.json", Reply{500, "{}"}); },
       "manifest_unavailable", ""},
      {"manifest not JSON", [](Fixture& f) { f.service.route("/app-update/latest.json", Reply{200, "<html>"}); },
       "manifest_invalid", ""},
      {"no package for this platform",
       [](Fixture& f) {
         f.service.route("/app-update/latest.json",
                         Reply{200, R"({"version":"2.7.0","platforms":{"darwin-aarch64":{"url":"https://x/p","signature":"s"}}})"});
       },
       "platform_missing", ""},
      {"package over plain HTTP to another host",
       [](Fixture& f) {
         f.service.route("/app-update/latest.json",
                         Reply{200, R"({"version":"2.7.0","platforms":{"linux-x86_64":{"url":"http://example.org/p","signature":"s"}}})"});
       },
       "manifest_invalid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.publish(f);
    const std::string check_code = code_of([] { updater::run_command("check", [](const Json&) {}); });
    if (*c.check_code) {
      EXPECT_EQ(check_code, c.check_code);
    } else {
      ASSERT_EQ(check_code, "no error");
      EXPECT_EQ(code_of([] { updater::run_command("download_and_install", [](const Json&) {}); }), c.install_code);
    }
    EXPECT_EQ(run_program(f.program_dir / "zelto-key"), "2.6.0\n");
    EXPECT_EQ(read_file(f.program_dir / "resources" / "notes.txt"), "files of 2.6.0\n");
    EXPECT_EQ(f.install_entries(), std::vector<std::string>{"zelto-key-app"});
  }
}

// `p` and every entry under it, with its mode, each file's bytes and each
// link's target; links are not followed.
std::map<std::string, std::string> entries_under(const fs::path& p) {
  const auto one = [](const fs::path& e) {
    const auto st = fs::symlink_status(e);
    if (fs::is_symlink(st)) return "-> " + fs::read_symlink(e).string();
    const std::string mode = std::to_string(static_cast<unsigned>(st.permissions()));
    return fs::is_directory(st) ? mode + " /" : mode + " " + read_file(e);
  };
  std::map<std::string, std::string> out{{".", one(p)}};
  if (fs::is_directory(fs::symlink_status(p)))
    for (const auto& e : fs::recursive_directory_iterator(p)) out[e.path().lexically_relative(p).string()] = one(e.path());
  return out;
}

// The folder of the update that runs beside the program's folder, as the
// hook sees it during the unpack.
fs::path staging_beside(const fs::path& program_dir) {
  for (const auto& e : fs::directory_iterator(program_dir.parent_path()))
    if (e.path().filename().string().starts_with(".zelto-key-app.update-")) return e.path();
  return {};
}

// What updates cut off left beside the program's folder (a crash or a
// forced quit during the unpack) goes with the next update: folders the
// updater made, removed without following a link. Everything else there,
// at the updater's names or not, stays as it was.
TEST(Updater, TheNextUpdateRemovesWhatACutOffUpdateLeftAndNothingElse) {
  Fixture f;
  const fs::path beside = f.program_dir.parent_path();
  const fs::path outside = f.dir.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep.txt", "the DJ's\n");
  // A crash leaves an update's folder as it is during the unpack: a copy of
  // a real one taken there, with a link out of it.
  f.publish("2.7.0", f.key);
  updater::Settings s = updater::settings();
  bool copied = false;
  s.unpacked_entry = [&](const std::string&) {
    if (std::exchange(copied, true)) return;
    const fs::path left = beside / ".zelto-key-app.update-Ab12Cd";
    ASSERT_TRUE(subprocess::run({"cp", "-a", staging_beside(f.program_dir).string(), left.string()}).ok());
    fs::create_directory_symlink(outside, left / "program" / "outside");
  };
  std::optional<updater::ScopedSettings> copying(s);
  ASSERT_FALSE(updater::run_command("check", [](const Json&) {}).is_null());
  ASSERT_EQ(updater::run_command("download_and_install", [](const Json&) {}), Json(nullptr));
  copying.reset();
  ASSERT_TRUE(fs::exists(beside / ".zelto-key-app.update-Ab12Cd" / "package.tar.gz"));

  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } kept[] = {
      {".zelto-key-app.update-9f00aa", [](const fs::path& p) { fs::create_directories(p / "program"); }},
      {".zelto-key-app.update-Ab12C", [](const fs::path& p) { fs::create_directories(p); }},
      {".zelto-key-app.update-Ab12Cde", [](const fs::path& p) { fs::create_directories(p); }},
      {".zelto-key-app.update-Ab_2Cd", [](const fs::path& p) { fs::create_directories(p); }},
      {".other-app.update-Ab12Cd", [](const fs::path& p) { fs::create_directories(p); }},
      {"zelto-key-app.update-Ab12Cd", [](const fs::path& p) { fs::create_directories(p); }},
      {".zelto-key-app.update-Link12", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }},
      {".zelto-key-app.update-File12", [](const fs::path& p) { write_file(p, "a file\n"); }},
      // A real leftover's copy whose mark holds other text of its length,
      // and one with a file of the DJ's beside the package and the program.
      {".zelto-key-app.update-0therM",
       [&](const fs::path& p) {
         ASSERT_TRUE(subprocess::run({"cp", "-a", (beside / ".zelto-key-app.update-Ab12Cd").string(), p.string()}).ok());
         const fs::path mark = p / ".zelto-key-update";
         write_file(mark, std::string(fs::file_size(mark), 'x'));
       }},
      // A copy of one that others may read (as cp without -a makes it):
      // not owner-only, on a disk that keeps modes.
      {".zelto-key-app.update-Open75",
       [&](const fs::path& p) {
         ASSERT_TRUE(subprocess::run({"cp", "-a", (beside / ".zelto-key-app.update-Ab12Cd").string(), p.string()}).ok());
         fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
       }},
      {".zelto-key-app.update-Extra1",
       [&](const fs::path& p) {
         ASSERT_TRUE(subprocess::run({"cp", "-a", (beside / ".zelto-key-app.update-Ab12Cd").string(), p.string()}).ok());
         write_file(p / "set.m3u8", "#EXTM3U\n");
       }},
      {".zelto-key-app.update-Other1",
       [&](const fs::path& p) {
         ASSERT_TRUE(subprocess::run({"cp", "-a", (beside / ".zelto-key-app.update-Ab12Cd").string(), p.string()}).ok());
         fs::create_directories(p / "program" / "theirs");
         if (root) {
           for (const auto& e : std::vector<fs::path>{p, p / "program", p / "program" / "theirs"})
             EXPECT_EQ(::chown(e.c_str(), 4242, 4242), 0);
         }
       }},
  };
  for (const auto& c : kept) c.make(beside / c.name);
  std::map<std::string, std::map<std::string, std::string>> trees;
  for (const auto& c : kept) trees[c.name] = entries_under(beside / c.name);
  f.publish("2.8.0", f.key);
  ASSERT_FALSE(updater::run_command("check", [](const Json&) {}).is_null());
  EXPECT_EQ(updater::run_command("download_and_install", [](const Json&) {}), Json(nullptr));
  EXPECT_EQ(run_program(f.program_dir / "zelto-key"), "2.8.0\n");
  std::vector<std::string> expected{"zelto-key-app"};
  for (const auto& c : kept) expected.push_back(c.name);
  if (!root) expected.pop_back();  // without another user it is the DJ's own leftover
  std::sort(expected.begin(), expected.end());
  auto left = f.install_entries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
  for (const auto& name : expected) {
    SCOPED_TRACE(name);
    if (trees.count(name)) {
      EXPECT_EQ(entries_under(beside / name), trees[name]);
    }
  }
  EXPECT_EQ(read_file(outside / "keep.txt"), "the DJ's\n");
}

// While an update runs, its folder beside the program's is owner-only, and
// a sweep of this process meanwhile (the start's, a second update's)
// passes it by: the update ends in place with all its files.
TEST(Updater, AnUpdateUnderWayIsOwnerOnlyAndSparedByTheSweep) {
  Fixture f;
  f.publish("2.7.0", f.key);
  updater::Settings s = updater::settings();
  fs::path staging;
  fs::perms folder_mode{}, package_mode{};
  s.unpacked_entry = [&](const std::string&) {
    if (!staging.empty()) return;
    staging = staging_beside(f.program_dir);
    folder_mode = fs::status(staging).permissions();
    package_mode = fs::status(staging / "package.tar.gz").permissions();
    updater::remove_leftovers(f.program_dir / "zelto-key");
  };
  updater::ScopedSettings hooked(s);
  ASSERT_FALSE(updater::run_command("check", [](const Json&) {}).is_null());
  EXPECT_EQ(code_of([] { updater::run_command("download_and_install", [](const Json&) {}); }), "no error");
  ASSERT_FALSE(staging.empty());
  EXPECT_EQ(folder_mode, fs::perms::owner_all);
  EXPECT_EQ(package_mode, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run_program(f.program_dir / "zelto-key"), "2.7.0\n");
  EXPECT_EQ(read_file(f.program_dir / "resources" / "notes.txt"), "files of 2.7.0\n");
  EXPECT_EQ(f.install_entries(), std::vector<std::string>{"zelto-key-app"});
}

// Something else takes a file away from the new program, cuts one short or
// puts one in while it is unpacked (a sweep of another program, a cleaner):
// the exchange does not put that program in place, and says so.
TEST(Updater, OnlyAProgramWithEveryFileOfItsPackageIsPutInPlace) {
  const struct {
    const char* name;
    std::function<void(const fs::path& unpacked)> change;
  } cases[] = {
      {"a file taken away", [](const fs::path& p) { fs::remove(p / "resources" / "notes.txt"); }},
      {"a folder taken away", [](const fs::path& p) { fs::remove_all(p / "resources"); }},
      {"a file cut short", [](const fs::path& p) { fs::resize_file(p / "resources" / "notes.txt", 3); }},
      {"a file put in", [](const fs::path& p) { write_file(p / "resources" / "stray.txt", "not in the package\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.publish("2.7.0", f.key);
    updater::Settings s = updater::settings();
    s.unpacked_entry = [&](const std::string& entry) {
      if (entry.ends_with("notes.txt")) c.change(staging_beside(f.program_dir) / "program");
    };
    updater::ScopedSettings hooked(s);
    ASSERT_FALSE(updater::run_command("check", [](const Json&) {}).is_null());
    EXPECT_EQ(code_of([] { updater::run_command("download_and_install", [](const Json&) {}); }), "install_failed");
    EXPECT_EQ(run_program(f.program_dir / "zelto-key"), "2.6.0\n");
    EXPECT_EQ(read_file(f.program_dir / "resources" / "notes.txt"), "files of 2.6.0\n");
    EXPECT_EQ(f.install_entries(), std::vector<std::string>{"zelto-key-app"});
  }
}

// The release a package carries is the one its signature names; the
// manifest's version is not signed. An older or the same signed release
// under a newer manifest (a replay, a stale mirror) is refused before its
// download, and a release the release tool signed installs.
TEST(Updater, InstallsOnlyTheSignedReleaseTheManifestAnnouncedWhenItIsNewer) {
  const struct {
    const char* name;
    const char* package;  // the release the package holds
    std::string comment;  // the trusted comment signed with it
    const char* code;     // or "" when it installs
  } cases[] = {
      {"older release under a newer manifest", "2.5.0", patch_fixture::release_comment("2.5.0"), "not_newer"},
      {"the running release again", "2.6.0", patch_fixture::release_comment("2.6.0"), "not_newer"},
      {"another release than announced", "2.8.0", patch_fixture::release_comment("2.8.0"), "version_mismatch"},
      {"no release in the signature", "2.7.0", patch_fixture::kDefaultTrustedComment, "version_unsigned"},
      {"the release named twice", "2.7.0", "version:2.7.0 version:2.5.0", "version_unsigned"},
      {"not a version", "2.7.0", "version:latest", "version_unsigned"},
      {"the announced release", "2.7.0", "timestamp:1\tversion:v2.7.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string pkg = f.package_of(c.package);
    f.publish_bytes("2.7.0", pkg, patch_fixture::sign(f.key, pkg, false, c.comment));
    ASSERT_EQ(updater::run_command("check", [](const Json&) {})["version"], "2.7.0");
    EXPECT_EQ(code_of([] { updater::run_command("download_and_install", [](const Json&) {}); }), *c.code ? c.code : "no error");
    const auto asked = f.service.paths();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/pkg.tar.gz"), *c.code ? 0 : 1);
    EXPECT_EQ(run_program(f.program_dir / "zelto-key"), *c.code ? "2.6.0\n" : "2.7.0\n");
    EXPECT_EQ(f.install_entries(), std::vector<std::string>{"zelto-key-app"});
  }
}

// A package signed by the minisign program, as a release is signed, with the
// release in its trusted comment (-t).
TEST(Updater, InstallsAPackageTheReleaseToolSigned) {
  Fixture f;
  const auto key = patch_fixture::minisign_key(f.dir.path());
  updater::Settings s = updater::settings();
  s.public_key = key.public_key_text;
  updater::ScopedSettings release_key(s);
  f.package_of("2.7.0");
  const fs::path file = f.dir.path() / "pkg-2.7.0.tar.gz";
  f.publish_bytes("2.7.0", read_file(file), patch_fixture::minisign_sign(key, file, patch_fixture::release_comment("2.7.0")));
  ASSERT_FALSE(updater::run_command("check", [](const Json&) {}).is_null());
  EXPECT_EQ(updater::run_command("download_and_install", [](const Json&) {}), Json(nullptr));
  EXPECT_EQ(run_program(f.program_dir / "zelto-key"), "2.7.0\n");
}

// A download that stalls holds up nothing else: a check answers meanwhile,
// and a second download is refused at once rather than queued behind it.
TEST(Updater, AStalledDownloadHoldsUpNoCheck) {
  Fixture f;
  updater::Settings s = updater::settings();
  s.stall_timeout = std::chrono::seconds(600);
  s.download_timeout = std::chrono::seconds(1200);
  updater::ScopedSettings patient(s);
  const std::string pkg = f.package_of("2.7.0");
  auto stalled = std::make_unique<loopback_server::LoopbackServer>(
      [&](const loopback_server::Request&) { return Reply{200, pkg, {}, true, 0}; });
  const Json manifest{{"version", "2.7.0"},
                      {"platforms", {{"linux-x86_64", {{"url", stalled->base_url() + "/pkg.tar.gz"},
                                                       {"signature", f.sign_release(pkg, "2.7.0")}}}}}};
  f.service.route("/app-update/latest.json", Reply{200, manifest.dump()});
  ASSERT_FALSE(updater::run_command("check", [](const Json&) {}).is_null());
  auto download = std::async(std::launch::async, [] {
    return code_of([] { updater::run_command("download_and_install", [](const Json&) {}); });
  });
  const auto waiting = [](auto& f) {
    return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  };
  for (int i = 0; !stalled->holding(); ++i) {
    ASSERT_LT(i, 6000) << "the package host was never asked";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto check = std::async(std::launch::async, [] { return updater::run_command("check", [](const Json&) {}); });
  auto second = std::async(std::launch::async, [] {
    return code_of([] { updater::run_command("download_and_install", [](const Json&) {}); });
  });
  const bool checked = waiting(check);
  const bool refused = waiting(second);
  stalled.reset();  // the host goes away: the stalled download ends
  EXPECT_TRUE(checked) << "the check waited for the stalled download";
  if (checked) { EXPECT_EQ(check.get()["version"], "2.7.0"); }
  EXPECT_TRUE(refused);
  if (refused) { EXPECT_EQ(second.get(), "busy"); }
  EXPECT_EQ(download.get(), "download_failed");
  EXPECT_EQ(run_program(f.program_dir / "zelto-key"), "2.6.0\n");
}

TEST(Updater, WithoutAKeyNothingIsInstalled) {
  Fixture f;
  f.publish("2.7.0", f.key);
  updater::Settings s = updater::settings();
  s.public_key.reset();
  updater::ScopedSettings no_key(s);
  ASSERT_FALSE(updater::run_command("check", [](const Json&) {}).is_null());
  EXPECT_EQ(code_of([] { updater::run_command("download_and_install", [](const Json&) {}); }), "signature_invalid");
  EXPECT_EQ(run_program(f.program_dir / "zelto-key"), "2.6.0\n");
}

}  // namespace
