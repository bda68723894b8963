#include <gtest/gtest.h>

#include <glib.h>

#include "shell/drop_target.hpp"

namespace {

using drop_target::Event;
using Json = nlohmann::json;

TEST(DropTarget, UriListGivesTheLocalPathsInOrder) {
  const std::string host = g_get_host_name();
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
  } cases[] = {
      {"one folder, CRLF", "file:///home/dj/M%C3%BAsica\r\n", {"/home/dj/Música"}},
      {"two files, LF, no final break", "file:///a/Uno%20120.mp3\nfile:///b/c.flac", {"/a/Uno 120.mp3", "/b/c.flac"}},
      {"comments and blank lines", "# from the file manager\r\n\r\nfile:///x\r\n", {"/x"}},
      {"localhost and this host", "file://localhost/l\r\nfile://" + host + "/h\r\n", {"/l", "/h"}},
      {"other hosts and schemes are skipped", "file://elsewhere.invalid/r\r\nhttps://example.org/a.mp3\r\nsmb://nas/m\r\n", {}},
      {"text that is no URI", "/plain/path\r\nnot a uri\r\n", {}},
      {"a terminating NUL", std::string("file:///n\r\n\0", 12), {"/n"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drop_target::paths_from_uri_list(c.text), c.paths);
  }
}

Json position(int x, int y) { return {{"position", {{"x", x}, {"y", y}}}}; }

TEST(DropTarget, EventsOfAPassThenADrop) {
  drop_target::Tracker t;
  // Files moved over the view and out again.
  EXPECT_EQ(t.motion(10, 20), (Event{"zelto://drag-enter", position(10, 20)}));
  EXPECT_EQ(t.motion(11, 21), (Event{"zelto://drag-over", position(11, 21)}));
  t.leave();
  EXPECT_EQ(t.flush_leave(), (Event{"zelto://drag-leave", nullptr}));
  EXPECT_EQ(t.flush_leave(), std::nullopt);

  // Back in: enter again; the toolkit's leave right before the drop is not
  // reported, the drop is.
  EXPECT_EQ(t.motion(5, 6).name, "zelto://drag-enter");
  t.leave();
  t.drop();
  EXPECT_EQ(t.flush_leave(), std::nullopt);
  const Event d = t.dropped({"/m/a", "/m/b"}, 5, 6);
  EXPECT_EQ(d.name, "zelto://drag-drop");
  EXPECT_EQ(d.payload.dump(), R"({"paths":["/m/a","/m/b"],"position":{"x":5,"y":6}})");
  EXPECT_EQ(t.dropped({}, 1, 2).payload.dump(), R"({"paths":[],"position":{"x":1,"y":2}})");

  // After the drop the next pass starts with an enter; a leave without an
  // enter reports nothing.
  t.leave();
  EXPECT_EQ(t.flush_leave(), std::nullopt);
  EXPECT_EQ(t.motion(0, 0).name, "zelto://drag-enter");
}

}  // namespace
