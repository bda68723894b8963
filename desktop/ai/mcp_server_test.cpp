/*
 * Exercises the MCP server from three sides. The first tests feed whole JSON-RPC sessions through
 * string streams, with a relay that only records or counts the calls, and compare the reply lines;
 * others check the pure helpers and the tool catalogue. Two more call the real relay, with a shell
 * command as the program to start and with a loopback bridge and an instance socket opened inside
 * the test process. The last two run an npm client against the real program and are skipped where
 * the graphical harness cannot run. The bridge status is shared by the whole process, so the test
 * that changes it joins its helper thread between cases and resets the status at the end.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ai/client_name.hpp"
#include "ai/mcp_client_test_support.hpp"
#include "ai/mcp_server.hpp"
#include "core/json_input.hpp"
#include "core/subprocess.hpp"
#include "shell/bridge_file.hpp"
#include "shell/bridge_status.hpp"
#include "shell/single_instance.hpp"
#include "shell/gui_harness.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs one complete session: the loop returns when the string is used up, and the output is cut at
// newlines so that each element is one message. The state is the caller's, so the client name or
// recorded calls carry over from one session to the next.
std::vector<std::string> serve(const std::string& input, mcp_server::McpHostState& state) {
  std::istringstream in(input);
  std::ostringstream out;
  mcp_server::serve_mcp_lines(in, out, state);
  std::vector<std::string> lines;
  std::istringstream split(out.str());
  for (std::string l; std::getline(split, l);) lines.push_back(l);
  return lines;
}

// The table compares replies byte for byte, so it also fixes the order of members and the id that
// is echoed. An id may be any JSON value, even an array, and comes back unchanged; a null id
// counts as none, and such a message gets no answer.
TEST(McpServer, MessageLoopAnswersLikeJsonRpc) {
  mcp_server::McpHostState state;
  std::vector<std::pair<std::string, Json>> relayed;
  // Stands where the bridge would be, so that the test sees which calls get past the loop's own
  // checks and with what arguments.
  state.relay = [&](mcp_server::McpHostState&, const std::string& tool, const Json& args) {
    relayed.emplace_back(tool, args);
    return Json{{"content", Json::array()}};
  };
  // Some rows look alike but end differently: `{}` is valid JSON and gets -32600, `{not json` gets
  // -32700, and so does the id 1e400, a number too large for a double. Tool names are matched with
  // their case, so ANALYZE_FOLDER is unknown.
  const struct {
    std::string line;
    std::string reply;  // empty: no output
  } rows[] = {
      {"[{\"id\":1,\"method\":\"ping\"}]", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"{}", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":7})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"ping"})", ""},
      {R"({"method":"tools/call","params":{"name":"zelto_status"}})", ""},
      {R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":[1,{"b":2}],"method":"ping","jsonrpc":"1.0"})", R"({"id":[1,{"b":2}],"jsonrpc":"2.0","result":{}})"},
      {"{not json", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1e400,"method":"ping"})", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"   ", ""},
      {"\r", ""},
      {R"({"id":3,"method":"resources/list"})", R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"ANALYZE_FOLDER"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: ANALYZE_FOLDER"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"build_set","arguments":[1]}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[]}})"},
  };
  // Every row is a session of its own over the same state, so `relayed` adds up over the whole
  // table and is checked once after it.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    const auto out = serve(r.line + "\n", state);
    if (r.reply.empty())
      EXPECT_TRUE(out.empty());
    else
      ASSERT_EQ(out, std::vector<std::string>{r.reply});
  }
  // Only the call with an id ran, with its list of arguments replaced by {}.
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].first, "build_set");
  EXPECT_EQ(relayed[0].second, Json::object());

  // Requests answer in order; a line that is not UTF-8 gets the parse error
  // and the session goes on.
  const auto three = serve("{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":3,\"method\":\"ping\"}\n", state);
  // Four lines go in and four come out: the carriage return before the first newline is not part
  // of the message, and the two bytes that are not UTF-8 cost only their own line.
  ASSERT_EQ(three.size(), 4u);
  EXPECT_EQ(Json::parse(three[1])["id"], 2);
  EXPECT_EQ(three[2], R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(Json::parse(three[3])["id"], 3);
}

// Pins the nesting limit from both sides: the deepest line still accepted and the first one
// refused, for an id and for tool arguments. Each is followed by a ping, which shows that a
// refusal does not end the session.
TEST(McpServer, DeepLinesAreRefusedAndTheSessionGoesOn) {
  mcp_server::McpHostState state;
  int relayed = 0;
  state.relay = [&](mcp_server::McpHostState&, const std::string&, const Json&) {
    ++relayed;
    return Json{{"content", Json::array()}};
  };
  // Builds n nested arrays: arrays(2) is `[[]]`, two levels deep.
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::size_t limit = json_input::MAX_DEPTH;
  const std::string unread = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  // Three objects enclose the value: the message, its `params` and its `arguments`. That is why
  // limit - 3 arrays still fit and limit - 2 do not, while an id sits inside one object and has
  // room for limit - 1.
  const auto call = [](const std::string& args) {
    return R"({"id":9,"method":"tools/call","params":{"name":"build_set","arguments":{"a":)" + args + "}}}";
  };
  // The two rows with 100,000 brackets, one left open and one balanced, must give the same parse
  // error as a line just one level too deep.
  const struct {
    std::string line;
    std::string reply;  // empty: a success reply with the id
  } rows[] = {
      {"{\"id\":" + arrays(limit - 1) + ",\"method\":\"ping\"}", ""},
      {"{\"id\":" + arrays(limit) + ",\"method\":\"ping\"}", unread},
      {call(arrays(limit - 3)), ""},
      {call(arrays(limit - 2)), unread},
      {call(std::string(100'000, '[')), unread},
      {call(arrays(100'000)), unread},
  };
  for (const auto& r : rows) {
    // The trace shows the length and not the text, since the longest line has more than 200,000
    // characters.
    SCOPED_TRACE(r.line.size());
    // The ping is in the same input as the tested line, so its answer can only come from a loop
    // that kept reading.
    const auto out = serve(r.line + "\n{\"id\":\"next\",\"method\":\"ping\"}\n", state);
    ASSERT_EQ(out.size(), 2u);
    if (r.reply.empty())
      EXPECT_EQ(Json::parse(out[0])["result"].is_object(), true) << out[0].substr(0, 200);
    else
      EXPECT_EQ(out[0], r.reply);
    EXPECT_EQ(out[1], R"({"id":"next","jsonrpc":"2.0","result":{}})");
  }
  // Of the four build_set calls, only the one with limit - 3 arrays reaches the relay; the others
  // are refused when the line is parsed.
  EXPECT_EQ(relayed, 1);
}

// A version on the server's list is echoed; an unknown one, a number in place of a string, or
// params that are not an object give the default. None of these is an error, and the client's name
// falls back to "Una IA" in the same way.
TEST(McpServer, InitializeNegotiatesTheVersionAndNamesTheClient) {
  mcp_server::McpHostState state;
  const struct {
    std::string params;
    std::string version;
    std::string who;
  } rows[] = {
      {R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"Claude Desktop"}})", "2024-11-05", "Claude"},
      {R"({"protocolVersion":"2025-11-25","clientInfo":{"name":"codex-cli"}})", "2025-11-25", "ChatGPT"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18", "Una IA"},
      {R"({"protocolVersion":20241105,"clientInfo":{"name":7}})", "2025-06-18", "Una IA"},
      {"[]", "2025-06-18", "Una IA"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.params);
    // The state is shared by the rows, so each initialize must replace the name left by the one
    // before: the third row has no clientInfo and has to turn "ChatGPT" into "Una IA".
    const auto out = serve(R"({"id":1,"method":"initialize","params":)" + r.params + "}\n", state);
    ASSERT_EQ(out.size(), 1u);
    const Json result = Json::parse(out[0])["result"];
    EXPECT_EQ(result["protocolVersion"], r.version);
    EXPECT_EQ(state.client_name, r.who);
    EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(result["serverInfo"]["name"], "zelto-key");
    EXPECT_EQ(result["serverInfo"]["icons"][0]["sizes"], Json::array({"64x64"}));
    EXPECT_EQ(result["instructions"], mcp_server::server_instructions());
  }
  // Without an id an initialize is a notification and changes nothing.
  state.client_name = "Zed";
  // The newline is a separate literal joined to the raw string, because inside the raw string `\n`
  // would be a backslash and an n, and not the end of the line.
  EXPECT_TRUE(serve(R"({"method":"initialize","params":{"clientInfo":{"name":"Claude"}}})" "\n", state).empty());
  EXPECT_EQ(state.client_name, "Zed");
}

// The order is checked first because the later lines reach the tools by index: c[1] is
// analyze_folder, c[3] read_dj_playlist, c[4] build_set and c[5] export_set.
TEST(McpServer, CatalogueOfSixTools) {
  const Json& c = mcp_server::tool_catalogue();
  std::vector<std::string> names;
  for (const auto& t : c) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"zelto_status", "analyze_folder", "list_dj_playlists", "read_dj_playlist",
                                             "build_set", "export_set"}));
  const std::string genre = "(each track carries its `folder`).";
  for (const auto& t : c) {
    const std::string d = t["description"];
    // The size is compared first, since the subtraction would wrap round for a description shorter
    // than the sentence.
    const bool ends_with_genre = d.size() > genre.size() && d.compare(d.size() - genre.size(), genre.size(), genre) == 0;
    const std::string n = t["name"];
    // The four tools that analyse or list tracks and playlists must end with the genre sentence;
    // the status and export tools must not.
    EXPECT_EQ(ends_with_genre, n != "zelto_status" && n != "export_set") << n;
  }
  EXPECT_EQ(c[0]["inputSchema"], Json::parse(R"({"properties":{},"type":"object"})"));
  EXPECT_EQ(c[1]["inputSchema"]["required"], Json::array({"path"}));
  EXPECT_FALSE(c[1]["inputSchema"]["properties"].contains("tracks"));
  // build_set takes its tracks from a path, a list or a playlist, so the schema can require none
  // of the three; the tool itself refuses a call that gives none.
  EXPECT_FALSE(c[4]["inputSchema"].contains("required"));
  for (const char* k : {"path", "tracks", "playlist", "recursive"}) EXPECT_TRUE(c[4]["inputSchema"]["properties"].contains(k));
  EXPECT_EQ(c[3]["inputSchema"]["required"], Json::array({"software", "playlist_id"}));
  // The two lists spell the same program differently: an analysis source is "virtualDj", while an
  // export format is "virtualdj".
  EXPECT_EQ(c[1]["inputSchema"]["properties"]["bpm_source"]["enum"][2], "virtualDj");
  EXPECT_EQ(c[5]["inputSchema"]["properties"]["format"]["enum"][1], "virtualdj");
  // The destinations offered are those the tool takes: the home folder and
  // the folders the DJ chose in the window, not the tracks' own folder.
  const std::string destination = c[5]["inputSchema"]["properties"]["destination"]["description"];
  EXPECT_NE(destination.find("home folder"), std::string::npos) << destination;
  EXPECT_NE(destination.find("the DJ chose in the Zelto Key window"), std::string::npos) << destination;
  EXPECT_EQ(destination.find("set's tracks"), std::string::npos) << destination;
}

// Known clients are found inside longer names and without regard to case; other names are tidied.
// A tab, a line break or a zero-width space ends up as a plain space, and outer spaces go. The
// last row has 40 characters, is cut short, and must not keep the space that followed its 31st.
TEST(McpServer, ClientDisplayNames) {
  const struct {
    std::optional<std::string> in;
    std::string out;
  } rows[] = {
      {"Claude Desktop", "Claude"},
      {"codex-cli", "ChatGPT"},
      {"OpenAI Agent", "ChatGPT"},
      {"CLAUDE", "Claude"},
      {std::nullopt, "Una IA"},
      {"   ", "Una IA"},
      {"Zed\u200bEditor", "Zed Editor"},
      {"  my\tclient\n ", "my client"},
      {"abcdefghijklmnopqrstuvwxyz01234 6789ABCD", "abcdefghijklmnopqrstuvwxyz01234"},
  };
  for (const auto& r : rows) EXPECT_EQ(client_name::client_display_name(r.in), r.out) << r.in.value_or("<none>");
}

// Only a message that is a JSON object gets the code as a member, replacing a "code" it already
// had ("old" here); an array such as [1,2] stays plain text after the code.
TEST(McpServer, ToolErrorTextAndStartCommand) {
  EXPECT_EQ(mcp_server::tool_error_text({"busy", "Ocupada."}), "busy: Ocupada.");
  EXPECT_EQ(mcp_server::tool_error_text({"x", "[1,2]"}), "x: [1,2]");
  EXPECT_EQ(mcp_server::tool_error_text({"source_consent_required", R"({"ask_dj":"¿Sí?","then":"T","code":"old"})"}),
            "{\n  \"ask_dj\": \"¿Sí?\",\n  \"code\": \"source_consent_required\",\n  \"then\": \"T\"\n}");
  using V = std::vector<std::string>;
  EXPECT_EQ(mcp_server::start_command_for("/Applications/Zelto Key.app/Contents/MacOS/zelto-key"),
            (V{"/usr/bin/open", "-g", "/Applications/Zelto Key.app", "--args", "--minimized"}));
  EXPECT_EQ(mcp_server::start_command_for("/opt/build/zelto-key"), (V{"/opt/build/zelto-key", "--minimized"}));
  // A folder called just ".app" is not taken for an application bundle, so the executable itself
  // is started.
  EXPECT_EQ(mcp_server::start_command_for("/x/.app/Contents/MacOS/zelto-key"), (V{"/x/.app/Contents/MacOS/zelto-key", "--minimized"}));
}

// The start command only creates a marker file, so no bridge ever appears. The relay must run the
// command, wait out the whole 600 ms and then answer with an error result instead of throwing.
TEST(McpServer, RelayStartsTheApplicationAndGivesUpAfterTheWait) {
  scratch_dir::ScratchDir tmp;
  mcp_server::McpHostState state;
  state.app_data_folder = tmp.path();
  state.app_start_wait = std::chrono::milliseconds(600);
  const fs::path marker = tmp.path() / "started";
  state.start_command = {"/bin/sh", "-c", "touch '" + marker.string() + "'"};
  const auto t0 = std::chrono::steady_clock::now();
  const Json r = mcp_server::relay_tool_call(state, "zelto_status", Json::object());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
  EXPECT_EQ(tool_error::compact(r),
            R"({"content":[{"text":"app_unavailable: No se pudo abrir Zelto Key. Ábrela y vuelve a intentarlo.","type":"text"}],"isError":true})");
  // The marker is polled for because `touch` runs in a process of its own, whose end the relay's
  // answer does not guarantee.
  EXPECT_TRUE(gui_harness::poll_until([&] { return fs::exists(marker); }, std::chrono::seconds(5)));
  // A start command that cannot be run answers at once.
  state.start_command = {"/nonexistent/zelto-key", "--minimized"};
  // The wait is raised to 60 seconds so that an answer within 30 can only mean that the failed
  // start was noticed, and not that the wait ran out.
  state.app_start_wait = std::chrono::seconds(60);
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(mcp_server::relay_tool_call(state, "zelto_status", Json::object())["isError"].get<bool>());
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(30));  // not the wait for a start
}

// A bridge listener on the loopback address, as the window runs it, whose
// tools answer {"tool": name}; stopped with its scope.
class LoopbackBridge {
 public:
  // The address is left at port 0, so the system picks a free port and getsockname reads it back;
  // tests running side by side cannot collide. The thread starts last, when the port and token are
  // known.
  LoopbackBridge() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("no loopback listener");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    token_ = bridge_file::random_hex_token();
    // The descriptor and the token are captured by value, so the listener thread does not touch
    // the object's members.
    thread_ = std::thread([fd = fd_, token = token_] {
      bridge::run_bridge_listener(fd, token, [](const std::string& tool, const Json&, const std::string&) {
        return Json{{"tool", tool}};
      });
    });
  }
  // The shutdown comes first because it is what makes the listener stop waiting for connections;
  // joining before it would block for ever.
  ~LoopbackBridge() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
  std::thread thread_;
};

// The window is open and no bridge file leads to it (its data folder could
// not hold one): the relay asks the window over its instance socket where
// its bridge listens, and never starts the program. A bridge that listens
// takes the call; one still starting is waited for; one that could not
// start is answered at once, in the window's words; one that does not
// answer at the port the window names is said at once to be unreachable.
TEST(McpServer, AnOpenWindowWithoutABridgeFileIsAskedWhereItsBridgeIs) {
  scratch_dir::ScratchDir tmp;
  const fs::path run = tmp.path() / "run";
  auto primary = single_instance::acquire(run, {{"zelto-key"}, "/"}, [](single_instance::Handover) {});
  ASSERT_TRUE(primary && *primary);
  (*primary)->answer_questions(bridge_status::answer);
  LoopbackBridge listening;
  mcp_server::McpHostState state;
  state.app_data_folder = tmp.path() / "data";  // no bridge file
  // The first folder is never created, so the relay has to go on to the second one to find the
  // window's socket.
  state.runtime_folders = {tmp.path() / "elsewhere", run};
  state.app_start_wait = std::chrono::seconds(10);
  const fs::path marker = tmp.path() / "started";
  // The marker would show that the relay had started the program, which must not happen in any
  // row.
  state.start_command = {"/bin/sh", "-c", "touch '" + marker.string() + "'"};
  const std::string cannot = bridge_status::cannot_listen_message(EADDRNOTAVAIL);
  // A loopback port bound and never listened on: nothing answers there.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Keeping the port bound makes sure that no other process takes it, while connections to it are
  // refused because nothing listens.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  socklen_t loopback_len = sizeof loopback;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&loopback), &loopback_len), 0);
  // Declared outside the table so that the second row can set it and the loop can join it.
  std::thread later;
  // The rows run in order against one process-wide status, and each sets it anew before the relay
  // is called.
  const struct {
    const char* name;
    std::function<void()> window;  // what the window's bridge does meanwhile
    std::string text;
    bool is_error;
  } rows[] = {
      {"listening", [&] { bridge_status::set_ready(listening.port(), listening.token()); },
       "{\n  \"tool\": \"zelto_status\"\n}", false},
      {"still starting",
       [&] {
         bridge_status::set_starting();
         later = std::thread([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(600));
           bridge_status::set_ready(listening.port(), listening.token());
         });
       },
       "{\n  \"tool\": \"zelto_status\"\n}", false},
      {"could not listen", [&] { bridge_status::set_failed(cannot); }, "app_unreachable: " + cannot, true},
      {"naming a port where nothing answers",
       [&] { bridge_status::set_ready(ntohs(loopback.sin_port), listening.token()); },
       "app_unreachable: " + std::string(mcp_server::kBridgeSilentMessage), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.window();
    const auto t0 = std::chrono::steady_clock::now();
    const Json r = mcp_server::relay_tool_call(state, "zelto_status", Json::object());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, state.app_start_wait);  // never the wait for a start
    // The helper thread must end before the next row, or its late set_ready could overwrite the
    // status that row sets.
    if (later.joinable()) later.join();
    EXPECT_EQ(r["content"][0]["text"], row.text) << r;
    // A success has no "isError" member, so the default of false stands for it.
    EXPECT_EQ(r.value("isError", false), row.is_error) << r;
    EXPECT_FALSE(fs::exists(marker));
  }
  // The question over the socket's abstract name gets no answer: only the
  // socket file, in the DJ's private folder, tells where the bridge is.
  bridge_status::set_ready(listening.port(), listening.token());
  const auto names = single_instance::own_listeners(single_instance::abstract_name(run) + "/");
  // Only the instance acquired above listens for this folder, so there must be exactly one name to
  // connect to.
  ASSERT_EQ(names.size(), 1u);
  const auto address = single_instance::abstract_address(names[0]);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len), 0);
  // With MSG_NOSIGNAL, a peer that has already closed makes send fail here instead of ending the
  // test process with SIGPIPE.
  ASSERT_EQ(::send(fd, bridge_status::kQuery.data(), bridge_status::kQuery.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bridge_status::kQuery.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[256];
  // Zero is the end of the stream: the connection was closed and no byte of an answer came before.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);  // closed without a word
  ::close(fd);
  ::close(silent);
  // The status outlives this test, so it must not go on naming the port of a listener that stops
  // with this scope.
  bridge_status::set_starting();
}

// The real program under a private X server, driven by the npm MCP client:
// `zelto-key --mcp` finds no application, starts one with --minimized, and
// the status tool answers through the bridge.
TEST(McpServer, RealClientStartsTheApplicationAndCallsTheStatusTool) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  // Starting the X server, the client and the application takes time, hence a limit as long as 90
  // seconds.
  const auto r = mcp_client_test::run_client("mcp_client.mjs", tmp.path(), {}, std::chrono::seconds(90));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok "), std::string::npos) << r.out << r.err;
}

// An argument of the wrong kind is refused by name through the real
// `zelto-key --mcp`, never taken as absent or replaced by its default; a
// null one is absent.
TEST(McpServer, ArgumentsOfTheWrongKindAreRefusedByName) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const std::string source_list = "uno de: rekordbox, serato, virtualDj, djay, mixedInKey, audio";
  // The paths and set ids in these rows need not exist, because the kind of an argument is checked
  // first: export_set with the unknown set "s" and format 3 must complain about the format, not
  // about a missing set.
  const struct {
    const char* tool;
    Json arguments;
    std::string message;
  } rows[] = {
      // text
      {"build_set", {{"path", 42}}, "`path` debe ser un texto con la ruta absoluta de una carpeta."},
      {"export_set", {{"set_id", 42}, {"format", "m3u"}}, "`set_id` debe ser un texto."},
      {"export_set", {{"set_id", "s"}, {"format", "m3u"}, {"name", 42}}, "`name` debe ser un texto."},
      {"export_set", {{"set_id", "s"}, {"format", "m3u"}, {"destination", Json::array({"/x"})}},
       "`destination` debe ser un texto con la ruta absoluta de una carpeta."},
      {"export_set", {{"set_id", "s"}, {"format", 3}}, "Formato no admitido: usa rekordbox, virtualdj, serato, djay o m3u."},
      {"build_set", {{"path", "/m"}, {"mode", 5}}, "`mode` debe ser warmup, full, peak, closing o libre."},
      {"build_set", {{"path", "/m"}, {"bpm_source", 1}}, "`bpm_source` debe ser " + source_list + "."},
      {"list_dj_playlists", {{"software", 5}}, "`software` debe ser rekordbox, virtualdj, serato o djay."},
      {"read_dj_playlist", {{"software", "serato"}, {"playlist_id", 7}}, "`playlist_id` debe ser un texto."},
      // boolean
      {"analyze_folder", {{"path", "/m"}, {"recursive", "yes"}}, "`recursive` debe ser true o false."},
      {"build_set", {{"path", "/m"}, {"exclude_outliers", "yes"}}, "`exclude_outliers` debe ser true o false."},
      {"build_set", {{"path", "/m"}, {"crowd_psychology", 1}}, "`crowd_psychology` debe ser true o false."},
      // integer and number
      {"build_set", {{"path", "/m"}, {"options", "2"}}, "`options` debe ser 1, 2 o 3."},
      {"build_set", {{"path", "/m"}, {"max_energy_drop", true}}, "`max_energy_drop` debe ser un número entre 0 y 10."},
      // array
      {"build_set", {{"tracks", "x.mp3"}}, "`tracks` debe ser una lista de textos con rutas absolutas de archivos."},
      {"build_set", {{"tracks", Json::array({"/m/a.mp3", 2})}},
       "`tracks` debe ser una lista de textos con rutas absolutas de archivos."},
      // object, and a member of it
      {"build_set", {{"playlist", "x"}}, "`playlist` debe ser un objeto con `software` y `playlist_id`."},
      {"build_set", {{"playlist", {{"software", "serato"}, {"playlist_id", false}}}},
       "`playlist.playlist_id` debe ser un texto."},
      // null is absent
      {"export_set", {{"set_id", nullptr}, {"format", "m3u"}}, "Falta `set_id`."},
      {"build_set", {{"path", nullptr}, {"tracks", nullptr}, {"playlist", nullptr}},
       "Indica una sola fuente: `path` (carpeta), `tracks` (archivos) o `playlist`."},
  };
  // All the calls go into one file and through one run of the client, so the program is not
  // started again for each row.
  Json calls = Json::array();
  for (const auto& r : rows) calls.push_back({{"name", r.tool}, {"arguments", r.arguments}});
  const fs::path calls_file = tmp.path() / "calls.json";
  std::ofstream(calls_file) << calls.dump();
  const auto out = mcp_client_test::run_client("tool_calls.mjs", tmp.path(), {calls_file.string()}, std::chrono::seconds(120));
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  const Json results = Json::parse(out.out);
  // Results are matched to rows by position, so the counts must agree before the loop indexes
  // both.
  ASSERT_EQ(results.size(), std::size(rows)) << out.out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].tool) + " " + rows[i].arguments.dump());
    EXPECT_EQ(results[i]["isError"], true);
    // A message in plain text is sent as "code: message", so this compares the error code as well
    // as the words.
    EXPECT_EQ(results[i]["text"], "invalid_arguments: " + rows[i].message);
  }
}

}  // namespace
