#pragma once
// What the tests that open real windows on Linux share: a display (without one the test program
// runs itself again under xvfb-run), a session bus of the test's own, and a notification service
// on it that records what was shown.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

namespace tessaryn::testing {

// Without a display, run again under a virtual one (before anything touches GTK).
inline const bool display_ready = [] {
  if (std::getenv("DISPLAY") != nullptr || std::getenv("TESSARYN_GUI_TEST_REEXEC") != nullptr) return true;
  setenv("TESSARYN_GUI_TEST_REEXEC", "1", 1);
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments{"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execvp("xvfb-run", argv.data());
  return false;  // no xvfb-run: the tests say so below
}();

// A session bus of the test's own, for this process and the programs it starts (the tray and
// notifications talk to it, and a test can watch it); it ends with the process.
inline void use_private_session_bus() {
  static const bool done = [] {
    if (FILE* daemon = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r")) {
      char address[512] = {};
      char pid[32] = {};
      if (std::fgets(address, sizeof address, daemon) != nullptr && std::fgets(pid, sizeof pid, daemon) != nullptr) {
        std::string text(address);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
        static pid_t bus_pid = static_cast<pid_t>(std::atoi(pid));
        std::atexit([] { kill(bus_pid, SIGTERM); });
      }
      pclose(daemon);
    }
    return true;
  }();
  (void)done;
}

// A notification service on the test's session bus, on a thread and connection of its own
// (the shell's calls are synchronous on the main thread).
class FakeNotificationService {
 public:
  FakeNotificationService() {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNotificationService() {
    while (!started_) std::this_thread::yield();
    {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  bool ready() const { return ready_.load(); }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeNotificationService*>(data);
          if (g_strcmp0(method, "Notify") == 0) {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            {
              std::lock_guard lock(self->mutex_);
              self->seen_.emplace_back(summary, body);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          } else if (g_strcmp0(method, "GetCapabilities") == 0) {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
          } else {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
          }
        },
        nullptr, nullptr, {}};
    if (connection != nullptr && node != nullptr) {
      g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_bus_own_name_on_connection(
          connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<FakeNotificationService*>(data)->ready_ = true;
          },
          nullptr, this, nullptr);
    }
    context_ = context;
    loop_ = loop;
    started_ = true;
    g_main_loop_run(loop);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::atomic<GMainContext*> context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> started_ = false;
  std::atomic<bool> ready_ = false;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

}  // namespace tessaryn::testing
