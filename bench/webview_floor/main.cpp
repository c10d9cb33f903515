// The floor for the shell's idle and start-up figures: the least a GTK 3 window with one
// WebKitGTK web view costs. It shows a one-line page and nothing else, so whatever the agent's
// UI process costs above this program is the agent's own.
//
// When the page has loaded it writes one line to standard output:
//   loaded <milliseconds since the Unix epoch>
// which the measuring script reads as the moment the page was ready.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr char page[] = "<!doctype html><title>floor</title><p>webview floor</p>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::printf("loaded %lld\n", static_cast<long long>(now.count()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The agent's main window has this size; the same surface keeps the comparison fair.
  gtk_window_set_title(GTK_WINDOW(window), "webview floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 460, 640);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
