/*
 * Turns GTK's drag signals on a widget into enter, over, leave and drop events for one callback.
 * GTK sends drag-leave before drag-drop too, so a leave is held until the main loop is idle and a
 * drop cancels it. The drop itself takes two steps: on_drop asks for the data and on_data emits
 * the event once it arrives. The handlers share one Target, which lives as long as the widget.
 */
#include "shell/drop_target.hpp"

#include <memory>

#include <gtk/gtk.h>

namespace drop_target {
namespace {

Event positioned(std::string_view name, int x, int y) {
  return {std::string(name), {{"position", {{"x", x}, {"y", y}}}}};
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    gchar* host = nullptr;
    // Returns null for anything but a valid file URI; host stays null when the URI names none.
    // Both strings are ours to free.
    gchar* file = g_filename_from_uri(line.c_str(), &host, nullptr);
    // A file URI naming another machine is not a local file.
    const bool local = !host || g_strcmp0(host, "localhost") == 0 || g_strcmp0(host, g_get_host_name()) == 0;
    if (file && local && *file) out.emplace_back(file);
    g_free(file);
    g_free(host);
  }
  return out;
}

Event Tracker::motion(int x, int y) {
  // Movement cancels a held leave. As leave() has already cleared inside_, the next event is an
  // enter, not an over.
  leave_held_ = false;
  if (!inside_) {
    inside_ = true;
    return positioned(kEnter, x, y);
  }
  return positioned(kOver, x, y);
}

void Tracker::leave() {
  if (!inside_) return;
  inside_ = false;
  leave_held_ = true;
}

std::optional<Event> Tracker::flush_leave() {
  if (!leave_held_) return std::nullopt;
  leave_held_ = false;
  return Event{std::string(kLeave), nullptr};
}

void Tracker::drop() {
  inside_ = false;
  leave_held_ = false;
}

Event Tracker::dropped(const std::vector<std::string>& paths, int x, int y) {
  Event e = positioned(kDrop, x, y);
  // The braces copy the position out of the old payload before the assignment replaces it.
  e.payload = {{"paths", paths}, {"position", e.payload["position"]}};
  return e;
}

// ---- The toolkit's drag signals on the view ---------------------------------------

namespace {

struct Target {
  Emit emit;
  Tracker tracker;
  GdkDragContext* current = nullptr;  // the outside drag over the view, not owned
  GdkDragContext* dropping = nullptr;  // the drop whose data is awaited, not owned
  int drop_x = 0, drop_y = 0;
  guint flush_source = 0;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string(kUriListType); }

// A drag of files from another program: no source widget of ours, and a
// URI list among its types.
bool outside_files(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx)) return false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

// GTK reports logical pixels; at scale factor 2, x = 100 becomes 200.
int physical(GtkWidget* widget, int v) { return v * gtk_widget_get_scale_factor(widget); }

gboolean on_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* t = static_cast<Target*>(data);
  if (!outside_files(ctx)) return FALSE;  // the page's own drags
  t->current = ctx;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  t->emit(t->tracker.motion(physical(widget, x), physical(widget, y)));
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  auto* t = static_cast<Target*>(data);
  if (ctx != t->current) return;
  t->current = nullptr;
  t->tracker.leave();
  if (!t->flush_source)
    t->flush_source = g_idle_add(
        [](gpointer p) -> gboolean {
          auto* target = static_cast<Target*>(p);
          // The source removes itself on return, so its id must be forgotten or the widget's
          // clean-up would remove a stale one.
          target->flush_source = 0;
          if (auto e = target->tracker.flush_leave()) target->emit(*e);
          return G_SOURCE_REMOVE;
        },
        t);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* t = static_cast<Target*>(data);
  if (!outside_files(ctx)) return FALSE;
  t->current = nullptr;
  // Must run before the idle callback, which then finds no held leave to emit.
  t->tracker.drop();
  t->dropping = ctx;
  t->drop_x = physical(widget, x);
  t->drop_y = physical(widget, y);
  // The answer comes through drag-data-received, possibly after this handler returns, hence the
  // stored context and position.
  gtk_drag_get_data(widget, ctx, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto* t = static_cast<Target*>(data);
  if (ctx != t->dropping) return;
  t->dropping = nullptr;
  std::vector<std::string> paths;
  const gint length = gtk_selection_data_get_length(selection);
  // The length is negative when the source could not supply the data; paths then stays empty.
  if (length > 0)
    paths = paths_from_uri_list(
        std::string_view(reinterpret_cast<const char*>(gtk_selection_data_get_data(selection)), static_cast<std::size_t>(length)));
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  // Emitted even with no paths: the leave was cancelled, so this event alone ends the hover.
  t->emit(t->tracker.dropped(paths, t->drop_x, t->drop_y));
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace

void attach(GtkWidget* view, Emit emit) {
  auto* t = new Target{std::move(emit), {}, nullptr, nullptr, 0, 0, 0};
  // Runs when the view goes away. A pending idle callback is removed first, since it would use the
  // deleted Target. Attach once per view: a second call replaces this data and deletes the Target
  // the first handlers still hold.
  g_object_set_data_full(G_OBJECT(view), "zelto-drop-target", t, [](gpointer p) {
    auto* target = static_cast<Target*>(p);
    if (target->flush_source) g_source_remove(target->flush_source);
    delete target;
  });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), t);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), t);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), t);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), t);
}

}  // namespace drop_target
