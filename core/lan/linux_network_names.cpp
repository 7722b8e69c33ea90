// The Wi-Fi network name on Linux: NetworkManager over the system bus when
// it answers, else the wireless extensions.
#if !defined(__APPLE__)

#include <gio/gio.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/log.hpp"
#include "base/text.hpp"
#include "lan/network_env.hpp"

// After <net/if.h>, so that the kernel's header leaves libc's types alone.
#include <linux/wireless.h>

namespace vellix::lan {
namespace {

using Steady = std::chrono::steady_clock;

// Each bus step (connecting, then each of the three calls) gets this long.
constexpr std::chrono::milliseconds kBusStepLimit{2000};
// After a cancellation, how long to wait for the operation to notice.
constexpr std::chrono::milliseconds kCancelGrace{250};

template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* q) : p(q) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
  T* get() const { return p; }
  T* release() { return std::exchange(p, nullptr); }
};

void unref_object(GObject* o) { g_object_unref(o); }
void free_error(GError* e) { g_error_free(e); }
void unref_variant(GVariant* v) { g_variant_unref(v); }

using ErrorPtr = Owned<GError, free_error>;
using VariantPtr = Owned<GVariant, unref_variant>;

// A private main context made the thread's default while it lives, so the
// asynchronous bus operations below complete here and nowhere else.
class PrivateContext {
 public:
  PrivateContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~PrivateContext() {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  GMainContext* get() const { return ctx_; }

 private:
  GMainContext* ctx_;
};

// One asynchronous step: started by `start` with a cancellable, a callback
// and its data; waited for at most `limit`, then cancelled. Gives the
// result, or null when the step did not finish (it is then abandoned: its
// callback can never run, because nobody iterates the private context
// again).
struct Pending {
  GAsyncResult* result = nullptr;
};

void on_done(GObject*, GAsyncResult* res, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
}

template <class Start>
GAsyncResult* run_step(GMainContext* ctx, std::chrono::milliseconds limit, Start start) {
  auto* pending = new Pending;
  GCancellable* cancellable = g_cancellable_new();
  start(cancellable, &on_done, pending);

  auto iterate_until = [&](Steady::time_point until) {
    while (pending->result == nullptr) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
      if (left.count() <= 0) return;
      // Wakes the blocking iteration below at the deadline.
      GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
      g_source_set_callback(
          timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, ctx);
      g_main_context_iteration(ctx, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
  };
  iterate_until(Steady::now() + limit);
  if (pending->result == nullptr) {
    g_cancellable_cancel(cancellable);
    iterate_until(Steady::now() + kCancelGrace);
  }
  g_object_unref(cancellable);
  GAsyncResult* result = pending->result;
  if (result != nullptr) delete pending;  // else leaked on purpose: see above
  return result;
}

// org.freedesktop.DBus.Properties.Get of one property; its value or null.
VariantPtr get_property(GDBusConnection* conn, GMainContext* ctx, const char* path, const char* iface,
                        const char* name) {
  GAsyncResult* res = run_step(ctx, kBusStepLimit, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_dbus_connection_call(conn, "org.freedesktop.NetworkManager", path, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(kBusStepLimit.count()), c, cb,
                           d);
  });
  if (res == nullptr) return VariantPtr();
  Owned<GObject, unref_object> hold(G_OBJECT(res));
  GError* err = nullptr;
  VariantPtr reply(g_dbus_connection_call_finish(conn, res, &err));
  ErrorPtr e(err);
  if (!reply.get()) return VariantPtr();
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  return VariantPtr(inner);
}

// The SSID of the active access point of `interface` as NetworkManager
// knows it, or none.
std::optional<std::string> ssid_from_network_manager(const std::string& interface) {
  if (!g_utf8_validate(interface.data(), static_cast<gssize>(interface.size()), nullptr)) return std::nullopt;
  PrivateContext ctx;

  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  ErrorPtr address_error(err);
  if (address == nullptr) return std::nullopt;
  GAsyncResult* res =
      run_step(ctx.get(), kBusStepLimit, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_dbus_connection_new_for_address(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, c, cb, d);
      });
  g_free(address);
  if (res == nullptr) return std::nullopt;
  Owned<GObject, unref_object> hold_res(G_OBJECT(res));
  err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_finish(res, &err);
  ErrorPtr connect_error(err);
  if (conn == nullptr) {
    log::debug("vellix_core", "system bus: {}", connect_error.get() ? connect_error.get()->message : "?");
    return std::nullopt;
  }
  Owned<GObject, unref_object> hold_conn(G_OBJECT(conn));
  // Closed (without waiting) when we are done, so no connection outlives
  // the call.
  struct Closer {
    GDBusConnection* c;
    ~Closer() { g_dbus_connection_close(c, nullptr, nullptr, nullptr); }
  } closer{conn};

  // The device of this interface.
  res = run_step(ctx.get(), kBusStepLimit, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_dbus_connection_call(conn, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                           "org.freedesktop.NetworkManager", "GetDeviceByIpIface",
                           g_variant_new("(s)", interface.c_str()), G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(kBusStepLimit.count()), c, cb,
                           d);
  });
  if (res == nullptr) return std::nullopt;
  Owned<GObject, unref_object> hold_dev(G_OBJECT(res));
  err = nullptr;
  VariantPtr device(g_dbus_connection_call_finish(conn, res, &err));
  ErrorPtr device_error(err);
  if (!device.get()) {
    log::debug("vellix_core", "NetworkManager: {}", device_error.get() ? device_error.get()->message : "?");
    return std::nullopt;
  }
  const gchar* device_path = nullptr;
  g_variant_get(device.get(), "(&o)", &device_path);

  VariantPtr ap = get_property(conn, ctx.get(), device_path, "org.freedesktop.NetworkManager.Device.Wireless",
                               "ActiveAccessPoint");
  if (!ap.get() || !g_variant_is_of_type(ap.get(), G_VARIANT_TYPE_OBJECT_PATH)) return std::nullopt;
  const gchar* ap_path = g_variant_get_string(ap.get(), nullptr);
  if (std::strcmp(ap_path, "/") == 0) return std::nullopt;  // not associated

  VariantPtr ssid =
      get_property(conn, ctx.get(), ap_path, "org.freedesktop.NetworkManager.AccessPoint", "Ssid");
  if (!ssid.get() || !g_variant_is_of_type(ssid.get(), G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
  gsize n = 0;
  const void* bytes = g_variant_get_fixed_array(ssid.get(), &n, 1);
  if (n == 0) return std::nullopt;
  return utf8_lossy(std::string_view(static_cast<const char*>(bytes), n));
}

// The ESSID from the wireless extensions, or none.
std::optional<std::string> ssid_from_wireless_extensions(const std::string& interface) {
  if (interface.empty() || interface.size() >= IFNAMSIZ) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  iwreq req;
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.ifr_name, interface.data(), interface.size());
  char essid[IW_ESSID_MAX_SIZE + 1] = {};
  req.u.essid.pointer = essid;
  req.u.essid.length = sizeof essid;
  int rc = ::ioctl(fd, SIOCGIWESSID, &req);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  std::size_t n = std::min<std::size_t>(req.u.essid.length, IW_ESSID_MAX_SIZE);
  if (n == 0) return std::nullopt;
  return utf8_lossy(std::string_view(essid, n));
}

}  // namespace

std::optional<std::string> LinuxNetworkNames::network_name(const std::string& interface) {
  if (auto name = ssid_from_network_manager(interface)) return name;
  return ssid_from_wireless_extensions(interface);
}

}  // namespace vellix::lan

#endif
