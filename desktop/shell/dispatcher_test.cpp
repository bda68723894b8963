/*
 * Runs the dispatcher inside a headless application and checks the command table, name matching,
 * argument binding, error texts and threading. Most tests put a small body in place with
 * ScopedBinding, send a command through the blocking dispatch_call and compare the reply. The
 * threading test calls handle_command directly, since it has to look at the time between dispatch
 * and reply. The last test feeds whole lines of JSON text through serve_lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "shell/dispatcher.hpp"
#include "shell/headless_app.hpp"
#include "support/scratch_dir.hpp"

namespace {

using Json = nlohmann::json;

// Passes no repeated members, so the duplicate-field errors do not arise in the tests that use it.
std::optional<dispatcher::Reply> dispatch_call(app_handle::AppHandle& app, const std::string& name, const Json& args) {
  return dispatcher::call(app, name, args);
}

TEST(Dispatcher, TableHasTheFortyThreeCommands) {
  const auto& t = dispatcher::command_table();
  // The forty of the shell, get_set_preview_result, get_web_storage_status
  // (whether the web view keeps its data on disk, which the page tells) and
  // get_ai_bridge_status (why AI clients cannot reach the window, which the
  // page tells).
  ASSERT_EQ(t.size(), 43u);
  // A set drops duplicates, so its size matches the table's only if no name occurs twice.
  std::set<std::string_view> names;
  for (const auto& c : t) {
    names.insert(c.name);
    // The shortest names, such as export_set, have 10 characters and the longest,
    // get_connector_patch_status, has 26. A new command outside that range needs these bounds
    // changed too.
    EXPECT_GE(c.name.size(), 10u) << c.name;
    EXPECT_LE(c.name.size(), 26u) << c.name;
    // Compares addresses: the look-up must return the table's own entry, not an equal copy.
    EXPECT_EQ(dispatcher::find_command(c.name), &c);
  }
  EXPECT_EQ(names.size(), 43u);
  // The two commands that walk or write files run off the event loop.
  EXPECT_EQ(dispatcher::find_command("scan_folder")->runs, dispatcher::Runs::Worker);
  EXPECT_EQ(dispatcher::find_command("export_analysis_results")->runs, dispatcher::Runs::Worker);
}

TEST(Dispatcher, NamesAreMatchedExactly) {
  headless_app::HeadlessApp app;
  // "scan_folde" has 10 characters, like export_set, so it reaches the byte comparison and fails
  // there. The empty name and the overlong one match no length at all.
  for (const char* name : {"Scan_folder", "scan_folder ", "scan_folde", "", "SCAN_FOLDER", "plugin:window|show",
                           "a_name_that_is_much_too_long_to_be_a_command"})
    EXPECT_FALSE(dispatch_call(app, name, Json::object()).has_value()) << "'" << name << "'";
}

TEST(Dispatcher, BindingErrors) {
  headless_app::HeadlessApp app;
  // The error texts are compared whole, so a change of wording in the dispatcher shows up here. In
  // the compute_danceability row, {"/a", 3} becomes a JSON array, because its elements are not key
  // and value pairs.
  const struct {
    const char* command;
    Json args;
    const char* error;
  } rows[] = {
      {"scan_folder", Json::object(), "command scan_folder missing required key folder"},
      {"scan_folder", {{"folder", nullptr}}, "invalid args `folder` for command `scan_folder`: invalid type: null, expected a string"},
      {"scan_folder", {{"folder", 5}}, "invalid args `folder` for command `scan_folder`: invalid type: integer `5`, expected a string"},
      {"scan_folder", {{"folder", "/x"}, {"recursive", "yes"}},
       "invalid args `recursive` for command `scan_folder`: invalid type: string \"yes\", expected a boolean"},
      {"dismiss_ai_job", {{"id", -1}}, "invalid args `id` for command `dismiss_ai_job`: invalid value: integer `-1`, expected u64"},
      {"dismiss_ai_job", {{"id", 1.5}}, "invalid args `id` for command `dismiss_ai_job`: invalid type: floating point `1.5`, expected u64"},
      {"get_waveform", {{"points", 10}}, "command get_waveform missing required key audioPath"},
      {"get_waveform", {{"audioPath", "/a.mp3"}, {"points", "many"}},
       "invalid args `points` for command `get_waveform`: invalid type: string \"many\", expected u64"},
      {"compute_danceability", {{"paths", {"/a", 3}}},
       "invalid args `paths` for command `compute_danceability`: invalid type: integer `3`, expected a string"},
      {"probe_dj_connectors", {{"folder", "/x"}}, "command probe_dj_connectors missing required key brands"},
      {"execute_prepared_analysis", {{"sessionId", "x"}, {"consent", "yes"}},
       "invalid args `consent` for command `execute_prepared_analysis`: invalid type: string \"yes\", expected struct AnalysisConsent"},
      {"preview_set", {{"tracksJson", "[]"}, {"mode", "m"}, {"config", 7}},
       "invalid args `config` for command `preview_set`: invalid type: integer `7`, expected struct VexloModeConfig"},
      {"set_telemetry_consent", {{"enabled", 1}},
       "invalid args `enabled` for command `set_telemetry_consent`: invalid type: integer `1`, expected a boolean"},
      {"write_diagnostic_event", {{"event", "e"}}, "command write_diagnostic_event missing required key category"},
  };
  for (const auto& r : rows) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(std::string(r.command) + " " + r.args.dump());
    bool ran = false;
    // A body is bound for each row so that ran can show that the binding failure stopped the call
    // before the body.
    dispatcher::ScopedBinding bind(r.command, [&](app_handle::AppHandle&, const Json&) -> Json {
      ran = true;
      return nullptr;
    });
    // Several of these commands run on another thread. The call waits for the reply, so reading
    // ran afterwards does not race with the task.
    const auto reply = dispatch_call(app, r.command, r.args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->error, r.error);
    EXPECT_FALSE(ran) << "the body must not run";
  }
}

TEST(Dispatcher, BindsOptionalAndUnknownKeys) {
  headless_app::HeadlessApp app;
  Json seen;
  dispatcher::ScopedBinding bind("scan_folder", [&](app_handle::AppHandle&, const Json& a) -> Json {
    seen = a;
    return "[]";
  });
  // recursive is optional and null, extra is not declared: both must be gone from what the body
  // sees, leaving folder alone.
  auto r = dispatch_call(app, "scan_folder", {{"folder", "/music"}, {"recursive", nullptr}, {"extra", 1}});
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->value, "[]");
  EXPECT_EQ(seen, (Json{{"folder", "/music"}}));
  r = dispatch_call(app, "scan_folder", {{"folder", "/music"}, {"recursive", true}});
  EXPECT_EQ(seen, (Json{{"folder", "/music"}, {"recursive", true}}));
  // The C++ literal 0 is stored as a signed integer and must still pass as u64. The test relies on
  // nothing having bound this command: getting as far as the not-available text shows that the
  // arguments did bind.
  r = dispatch_call(app, "dismiss_ai_job", {{"id", 0}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, dispatcher::not_available_text("dismiss_ai_job"));
}

TEST(Dispatcher, BodiesFailWithTheirOwnText) {
  headless_app::HeadlessApp app;
  // The thrown text must arrive unchanged as the error, with no command name or prefix added.
  dispatcher::ScopedBinding bind("get_cli_path", [](app_handle::AppHandle&, const Json&) -> Json {
    throw errors::Error("cli_path_unavailable");
  });
  const auto r = dispatch_call(app, "get_cli_path", Json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "cli_path_unavailable");
}

TEST(Dispatcher, TaskCommandsReturnBeforeTheirWorkEnds) {
  headless_app::HeadlessApp app;
  // Asynchronous and worker commands hand the work to another thread: the
  // dispatch returns while the body is still blocked.
  for (const char* name : {"scan_folder", "export_analysis_results", "get_waveform"}) {
    SCOPED_TRACE(name);
    std::promise<void> release;
    // The body captures the gate by value and must be copyable to fit in a std::function; a
    // shared_future is, a plain future is not.
    std::shared_future<void> gate = release.get_future().share();
    std::thread::id body_thread;
    dispatcher::ScopedBinding bind(name, [&, gate](app_handle::AppHandle&, const Json&) -> Json {
      body_thread = std::this_thread::get_id();
      gate.wait();
      return true;
    });
    // One set of arguments serves all three commands: scan_folder needs folder,
    // export_analysis_results needs folder, name and csv, get_waveform needs audioPath. Binding
    // drops what a command does not declare.
    Json args = {{"folder", "/f"}, {"name", "n"}, {"csv", "a,b"}, {"audioPath", "/a.mp3"}};
    std::promise<dispatcher::Reply> got;
    auto fut = got.get_future();
    EXPECT_TRUE(dispatcher::handle_command(app, name, args, [&](dispatcher::Reply r) { got.set_value(std::move(r)); }));
    // The body is still held at the gate, so no reply can have come. Had the command run on this
    // thread, handle_command would not have returned at all.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    const auto r = fut.get();
    EXPECT_TRUE(r.ok);
    // body_thread is written before the reply is sent, and fut.get() has seen that reply, so the
    // read is ordered after the write.
    EXPECT_TRUE(body_thread != std::this_thread::get_id());
    // The future can become ready while the task is still inside the reply callback. Waiting here
    // keeps got and the other locals alive until the task has finished with them.
    dispatcher::wait_idle();
  }
  // A missing argument of an asynchronous command still arrives as the
  // task's reply.
  const auto r = dispatch_call(app, "get_waveform", Json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "command get_waveform missing required key audioPath");
}

TEST(Dispatcher, HeadlessEntryServesLines) {
  // One line for each outcome: a value, an unknown name, a binding error and text that is not
  // JSON. The first line also leaves out args, which counts as no arguments.
  std::istringstream in(
      "{\"cmd\": \"get_distribution_channel\"}\n"
      "{\"cmd\": \"nope_nope_nope\"}\n"
      "{\"cmd\": \"scan_folder\", \"args\": {}}\n"
      "not json\n");
  std::ostringstream out;
  dispatcher::ScopedBinding bind("get_distribution_channel",
                                 [](app_handle::AppHandle&, const Json&) -> Json { return "direct"; });
  // Failing lines do not change the exit code or stop the lines after them; each gets its own
  // answer, in input order.
  EXPECT_EQ(headless_app::serve_lines(in, out), 0);
  std::istringstream lines(out.str());
  std::string l1, l2, l3, l4;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  EXPECT_EQ(Json::parse(l1), (Json{{"ok", "direct"}}));
  // The dispatcher only reports that the name is unknown; this text comes from the caller's side.
  EXPECT_EQ(Json::parse(l2), (Json{{"err", "command nope_nope_nope not found"}}));
  EXPECT_EQ(Json::parse(l3), (Json{{"err", "command scan_folder missing required key folder"}}));
  // Only the presence of an error is checked here, which leaves the wording of the parse failure
  // free.
  EXPECT_TRUE(Json::parse(l4).contains("err"));
}

}  // namespace
