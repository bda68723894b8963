/*
 * Checks the policy rules directly and the fetch, cache and fallback path against a loopback HTTP
 * server. The rule tests vary one small valid document and look at whether it is accepted and what
 * is rebuilt. The fetch tests point the HTTP settings at a local server, call get_connector_policy
 * with a scratch folder, then inspect the reply, the cache file and the time-out slot. That slot
 * is shared by the whole process, so tests that depend on it first put it into a known state.
 */
#include "connectors/connector_policy.hpp"

#include <gtest/gtest.h>

#include "connectors/connector_http.hpp"
#include "core/textfmt.hpp"
#include "support/loopback_server.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"

namespace connector_policy {
namespace {

using In = nlohmann::json;

In base_doc() {
  return In::parse(R"({"schema":"zelto.connector-policy@1","updated_at":"2026-01-01",
    "connectors":{"serato":{"tested_up_to":{"macos":"3.1.2"},"broken":[]}}})");
}

// Each case changes the valid base document by a merge patch, where a null deletes a member,
// nested objects are merged and arrays are replaced whole. So the "empty brand entry" case leaves
// serato with neither required member, and an empty "tested_up_to" in a patch keeps the base's
// macos version. The limits are tried at their edges: 7200 passes and 7201 fails, four version
// groups pass and five fail. The 21-byte version has only three groups of digits, so its length
// alone refuses it.
TEST(ConnectorPolicy, RulesAcceptOrRejectTheWholeDocument) {
  struct Case {
    const char* name;
    const char* patch;  // JSON merge patch applied to the base document
    bool accepted;
  };
  const std::string units240(120, 'x');
  const Case cases[] = {
      {"base", "{}", true},
      {"inactivity 59", R"({"analysis":{"inactivity_timeout_s":59}})", false},
      {"inactivity 3601", R"({"analysis":{"inactivity_timeout_s":3601}})", false},
      {"inactivity 600.0", R"({"analysis":{"inactivity_timeout_s":600.0}})", false},
      {"inactivity 6e2", R"({"analysis":{"inactivity_timeout_s":6e2}})", false},
      {"inactivity -1", R"({"analysis":{"inactivity_timeout_s":-1}})", false},
      {"track 7200", R"({"analysis":{"track_timeout_s":7200}})", true},
      {"track 7201", R"({"analysis":{"track_timeout_s":7201}})", false},
      {"huge number", R"({"analysis":{"track_timeout_s":18446744073709551615}})", false},
      {"empty brand entry", R"({"connectors":{"serato":{"tested_up_to":null,"broken":null}}})", false},
      {"brand without broken", R"({"connectors":{"serato":{"broken":null}}})", false},
      {"eleven ranges", R"({"connectors":{"serato":{"tested_up_to":{},"broken":[
         {"from":"1","message":"a"},{"from":"1","message":"a"},{"from":"1","message":"a"},{"from":"1","message":"a"},
         {"from":"1","message":"a"},{"from":"1","message":"a"},{"from":"1","message":"a"},{"from":"1","message":"a"},
         {"from":"1","message":"a"},{"from":"1","message":"a"},{"from":"1","message":"a"}]}}})", false},
      {"four groups", R"({"connectors":{"serato":{"tested_up_to":{"macos":"1.2.3.4"},"broken":[]}}})", true},
      {"five groups", R"({"connectors":{"serato":{"tested_up_to":{"macos":"1.2.3.4.5"},"broken":[]}}})", false},
      {"double dot", R"({"connectors":{"serato":{"tested_up_to":{"macos":"1..2"},"broken":[]}}})", false},
      {"leading letter", R"({"connectors":{"serato":{"tested_up_to":{"macos":"v1.2"},"broken":[]}}})", false},
      {"leading space", R"({"connectors":{"serato":{"tested_up_to":{"macos":" 1.2"},"broken":[]}}})", false},
      {"21 bytes", R"({"connectors":{"serato":{"tested_up_to":{"macos":"123456789.1234567.123"},"broken":[]}}})", false},
      {"equal range", R"({"connectors":{"serato":{"tested_up_to":{},"broken":[{"from":"7.1","to":"7.1.0","message":"m"}]}}})", true},
      {"reversed range", R"({"connectors":{"serato":{"tested_up_to":{},"broken":[{"from":"7.2","to":"7.1.9","message":"m"}]}}})", false},
      {"empty platforms", R"({"connectors":{"serato":{"tested_up_to":{},"broken":[{"from":"1","platforms":[],"message":"m"}]}}})", false},
      {"linux platform", R"({"connectors":{"serato":{"tested_up_to":{},"broken":[{"from":"1","platforms":["linux"],"message":"m"}]}}})", false},
      {"blank message", R"({"copy":{"io_error":"   "}})", false},
      {"tag in message", R"({"copy":{"io_error":"<b>x</b>"}})", false},
      {"disabled as text", R"({"connectors":{"serato":{"tested_up_to":{},"broken":[],"disabled":"yes"}}})", false},
      {"number updated_at", R"({"updated_at":5})", false},
      {"wrong schema", R"({"schema":"zelto.connector-policy@2"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no patch carries over into the next.
    In doc = base_doc();
    doc.merge_patch(In::parse(c.patch));
    EXPECT_EQ(sanitize_connector_policy(doc).has_value(), c.accepted);
  }
}

// Unknown parts must disappear without refusing the document, and a missing "updated_at" must come
// back as null.
TEST(ConnectorPolicy, RebuildsOnlyAcceptedParts) {
  In doc = base_doc();
  doc.erase("updated_at");
  doc["extra"] = 1;
  // This brand is not in the known list and also lacks "broken". It is dropped before its content
  // is checked, so the missing member does no harm.
  doc["connectors"]["traktor"] = {{"tested_up_to", In::object()}};
  // The range's members are given out of order, with a repeated platform and padding around the
  // message, to show that the rebuild sets its own order, removes the repeat and trims.
  doc["connectors"]["djay"] = In::parse(R"({"tested_up_to":{"linux":"1"},"broken":[
      {"message":"  word  ","platforms":["macos","macos","windows"],"from":"5","extra":true}],"disabled":false})");
  doc["copy"] = {{"io_error", "Lectura fallida"}, {"not_a_code", "x"}};
  const auto out = sanitize_connector_policy(doc);
  ASSERT_TRUE(out);
  // Compared as text because the order of members matters here: serato comes before djay, and
  // "from" before "platforms" and "message".
  EXPECT_EQ(textfmt::dump_json(*out, textfmt::kCompactStyle),
            R"({"schema":"zelto.connector-policy@1","updated_at":null,"connectors":{"serato":{"tested_up_to":)"
            R"({"macos":"3.1.2"},"broken":[]},"djay":{"tested_up_to":{},"broken":[{"from":"5","platforms":)"
            R"(["macos","windows"],"message":"word"}],"disabled":false}},"copy":{"io_error":"Lectura fallida"}})");
}

// 120 characters of two units each make exactly 240 and pass, though they take 480 bytes in UTF-8;
// 241 plain letters are one unit too many.
TEST(ConnectorPolicy, MessagesCountUtf16Units) {
  const std::string astral = "\xF0\x9F\x8E\xB5";  // one character, two UTF-16 units
  std::string ok, too_long(241, 'a');
  for (int i = 0; i < 120; ++i) ok += astral;
  const In ok_text(ok);
  EXPECT_EQ(sanitize_policy_message(&ok_text).value_or(""), ok);
  // A no-break space in front and an em space behind: trimming covers Unicode blanks, not just
  // ASCII ones.
  const In long_text(too_long), nbsp("\xC2\xA0" "hola\xE2\x80\x83");
  EXPECT_FALSE(sanitize_policy_message(&long_text));
  EXPECT_EQ(sanitize_policy_message(&nbsp).value_or(""), "hola");
  EXPECT_EQ(compare_versions("7.1", "7.1.0"), 0);
  EXPECT_EQ(compare_versions("10", "9.99"), 1);
  EXPECT_EQ(compare_versions("18446744073709551616", "18446744073709551615"), 1);  // past 64 bits
}

// A loopback stub that answers the policy path with the given reply.
struct PolicyServer {
  // `server` must be declared before `settings`, whose initialiser asks it for its address.
  // Destruction runs the other way round, so the former settings are back before the server goes
  // away.
  explicit PolicyServer(std::function<loopback_server::Reply(const loopback_server::Request&)> h)
      : server(std::move(h)), settings(connector_http::Settings{server.base_url(), true}) {}
  loopback_server::LoopbackServer server;
  connector_http::ScopedSettings settings;
};

TEST(ConnectorPolicy, FetchCachesAcceptedDocumentsAndFallsBack) {
  scratch_dir::ScratchDir dir;
  // Another test in the same process may have left values in the slot.
  clear_slot_for_tests();
  In good = base_doc();
  // These literals are signed integers in the JSON value, which the rules would refuse. Dumping
  // and parsing the text again turns them into unsigned ones.
  good["analysis"] = {{"inactivity_timeout_s", 900}, {"track_timeout_s", 120}};
  // The handler captures this by reference, so assigning it later changes the answer to the next
  // request. It is declared before the server so that it outlives it.
  loopback_server::Reply next{200, good.dump()};
  PolicyServer stub([&](const loopback_server::Request& r) {
    EXPECT_EQ(r.path, "/connectors/policy");
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    return next;
  });
  Json reply = get_connector_policy(dir.path());
  EXPECT_EQ(reply["platform"], "macos");
  EXPECT_EQ(reply["policy"]["analysis"]["inactivity_timeout_s"], 900);
  // Both getters read the slot, which shows that the fetch stored the time-outs as well as
  // returning them.
  EXPECT_EQ(analysis_inactivity_limit_seconds(), 900u);
  EXPECT_EQ(prepared_track_timeout_seconds(), 120u);
  const auto cached = private_files::read_file(dir.path() / "connector-policy.json");
  ASSERT_TRUE(cached);

  // Each failure returns the cached document and leaves the file untouched.
  const std::string big(kMaxPolicyBytes + 1, ' ');
  // Several failures carry a body that would otherwise be accepted, so that one rule alone can
  // refuse them: the 500 fails by its status, and the padded documents by their size, since
  // trailing blanks are valid JSON. The document with 59 seconds parses but breaks the range rule.
  // The two redirects lead to addresses that may not be requested.
  const loopback_server::Reply failures[] = {
      {304, ""}, {500, good.dump()}, {200, "not json"},
      {200, R"({"schema":"zelto.connector-policy@1","connectors":{},"analysis":{"inactivity_timeout_s":59}})"},
      {200, good.dump() + big}, {200, good.dump() + big, {}, false},
      {302, "", {{"Location", "http://example.invalid/connectors/policy"}}},
      {302, "", {{"Location", "file:///etc/passwd"}}},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.status);
    next = f;
    reply = get_connector_policy(dir.path());
    // The 120 can only come from the cache file, as none of these answers is accepted.
    EXPECT_EQ(reply["policy"]["analysis"]["track_timeout_s"], 120);
    EXPECT_EQ(private_files::read_file(dir.path() / "connector-policy.json"), cached);
  }
  // A redirect to another allowed address is followed.
  int calls = 0;
  // Creating this second server also makes its address the current setting, so the block below has
  // to switch back to the first one for the redirect to be exercised.
  PolicyServer other([&](const loopback_server::Request& r) {
    ++calls;
    EXPECT_EQ(r.path, "/moved");
    In doc = base_doc();
    return loopback_server::Reply{200, doc.dump()};
  });
  next = {301, "", {{"Location", other.server.base_url() + "/moved"}}};
  {
    connector_http::ScopedSettings back(connector_http::Settings{stub.server.base_url(), true});
    reply = get_connector_policy(dir.path());
  }
  // One request at the second server shows that the redirect was followed once and its target
  // answered directly.
  EXPECT_EQ(calls, 1);
  // The new document has no "analysis", so the 900 and 120 stored earlier must be gone from the
  // slot, not kept.
  EXPECT_FALSE(reply["policy"].contains("analysis"));
  EXPECT_EQ(policy_analysis_timeouts(), ConnectorPolicyTimeouts{});  // overrides cleared
}

TEST(ConnectorPolicy, NoServiceNoCacheGivesDefaultAndClearsOverrides) {
  scratch_dir::ScratchDir dir;
  // Values in range, so the checks below can tell a cleared slot from one that was never filled.
  store_connector_policy({600, 600});
  // Plain HTTP to loopback is refused unless a test allows it.
  loopback_server::LoopbackServer server([](const loopback_server::Request&) {
    return loopback_server::Reply{200, base_doc().dump()};
  });
  // The false keeps loopback HTTP switched off, so the address is refused before a connection is
  // made and the server records no request.
  connector_http::ScopedSettings s(connector_http::Settings{server.base_url(), false});
  const Json reply = get_connector_policy(dir.path());
  EXPECT_EQ(reply["policy"], default_policy());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(policy_analysis_timeouts(), ConnectorPolicyTimeouts{});
  EXPECT_EQ(analysis_inactivity_limit_seconds(), kDefaultInactivitySeconds);
  // The default document is returned but not written, so the folder stays empty of a cache file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "connector-policy.json"));
}

TEST(ConnectorPolicy, StartUpLoadsOnlyAnAcceptedCache) {
  scratch_dir::ScratchDir dir;
  clear_slot_for_tests();
  In doc = base_doc();
  doc["analysis"] = {{"track_timeout_s", 7200}};
  // One stray character after a valid document makes parsing fail, and the slot stays as empty as
  // it was.
  private_files::replace_file(dir.path() / "connector-policy.json", doc.dump() + "x");
  load_cached_policy(dir.path());
  EXPECT_EQ(policy_analysis_timeouts(), ConnectorPolicyTimeouts{});
  private_files::replace_file(dir.path() / "connector-policy.json", doc.dump());
  load_cached_policy(dir.path());
  // 7200 is the upper end of the range and still counts.
  EXPECT_EQ(prepared_track_timeout_seconds(), 7200u);
  // Leaves the shared slot empty for whichever test runs next.
  clear_slot_for_tests();
}

}  // namespace
}  // namespace connector_policy
