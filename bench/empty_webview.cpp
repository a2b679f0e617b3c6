// The baseline of the start-up benchmark: a bare GTK window with a WebKitGTK view that
// shows a one-line page and reports its first frame on the console, like the client's page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "empty");
  gtk_window_set_default_size(GTK_WINDOW(win), 1080, 840);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view,
                            "<!doctype html><html><body><h1>empty</h1><script>requestAnimationFrame(function(){"
                            "requestAnimationFrame(function(){console.log('PAINTED');});});</script></body></html>",
                            "about:blank");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
