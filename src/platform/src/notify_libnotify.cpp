#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "pexil/platform/notify.hpp"

namespace pexil::platform {

Status show_notification(std::string_view app_name, std::string_view title, std::string_view body, bool sound) {
  // libnotify keeps one connection for the process and makes it on first use, unguarded.
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (!notify_is_initted() && !notify_init(std::string(app_name).c_str()))
    return fail("桌面通知服务不可用");
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), "dialog-information");
  // The freedesktop sound name that stands for a new message; silent otherwise.
  if (sound) notify_notification_set_hint_string(n, "sound-name", "message-new-instant");
  else notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (shown) return {};
  std::string why = err && err->message ? err->message : "桌面通知没有显示出来";
  if (err) g_error_free(err);
  return fail(std::move(why));
}

}  // namespace pexil::platform
