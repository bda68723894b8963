// Files dragged from outside onto a window's web view, turned into the
// page's four drag events: "zelto://drag-enter" and "zelto://drag-over" with
// {position} while files move over the view, "zelto://drag-leave" (no
// payload) when they leave it, and "zelto://drag-drop" with {paths,
// position} when they are dropped. Positions are physical pixels inside the
// view; paths are the local files of the dropped file:// URIs, in the order
// given. Drags that start inside the page itself (moving set rows) and drags
// that carry no URI list stay with the web view's own handling.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GtkWidget GtkWidget;

namespace drop_target {

inline constexpr std::string_view kEnter = "zelto://drag-enter";
inline constexpr std::string_view kOver = "zelto://drag-over";
inline constexpr std::string_view kDrop = "zelto://drag-drop";
inline constexpr std::string_view kLeave = "zelto://drag-leave";

// The data type a file manager offers for dropped files.
inline constexpr const char* kUriListType = "text/uri-list";

struct Event {
  std::string name;
  nlohmann::json payload;
  bool operator==(const Event&) const = default;
};

// The local paths of a text/uri-list body: one URI a line (CRLF or LF),
// lines starting with "#" are comments; URIs that are not local files, or
// that do not decode, are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view text);

// The order of the events of one window. The toolkit reports a leave just
// before every drop, so a leave is only held back until the current round of
// events ends (`flush_leave`); a drop in the same round takes its place.
class Tracker {
 public:
  // The pointer moved over the view: enter the first time, over after that.
  Event motion(int x, int y);
  // The pointer left (or is about to drop).
  void leave();
  // The held-back leave, when no drop came after it.
  std::optional<Event> flush_leave();
  // The drop was made; the data comes later.
  void drop();
  // The dropped data arrived: the drop event, back to idle.
  Event dropped(const std::vector<std::string>& paths, int x, int y);

 private:
  bool inside_ = false;
  bool leave_held_ = false;
};

// Emits one event to the page of the view the drop target belongs to.
using Emit = std::function<void(const Event&)>;

// Makes the web view report outside file drags through `emit`, on the main
// thread; positions are turned from logical into physical pixels with the
// view's scale factor.
void attach(GtkWidget* view, Emit emit);

}  // namespace drop_target
