#include "lan/presence.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "lan/firewall.hpp"
#include "lan/scan.hpp"
#include "state/app.hpp"

namespace vellix::lan {
namespace {

constexpr char kAdvertiseFailed[] = "mDNS advertise failed (learners use the address and QR): {}";
constexpr char kAnnouncementLost[] =
    "mDNS announcement off the network until the responder is back (learners use the address and QR)";

// Only a real IPv4 address of this computer may be announced: a loopback
// or unspecified one would send every learner to their own device.
bool announceable(const std::string& address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  return !ec && a.is_v4() && !a.is_loopback() && !a.is_unspecified();
}

std::string full_name_of(const MdnsNames& names) {
  return fmt::format("{}.{}.local.", names.instance, kMdnsServiceType);
}

void log_advertising(const MdnsNames& names, std::uint16_t port, const std::string& address) {
  log::info("vellix_core::mdns", "mDNS advertising {} as {}.:{} ({})", names.instance, names.host, port,
            address);
}

}  // namespace

std::optional<MdnsNames> LanPresence::announced() const {
  std::lock_guard g(names_mu_);
  return names_;
}

std::optional<std::string> LanPresence::full_name() const {
  std::lock_guard g(names_mu_);
  if (!names_) return std::nullopt;
  return full_name_of(*names_);
}

void start_lan_presence(const StartedCore& core) {
  if (!core.app || !core.presence) {
    log::error("vellix_core", "LAN presence started without a core");
    return;
  }
  App& app = *core.app;
  LanPresence& presence = *core.presence;
  const NetworkEnv& env = presence.env();
  const std::uint16_t port = app.port;

  LanInfo lan = scan_network(env, port);

  FirewallStatus fw = allow_in_firewall(*env.firewall);
  if (!fw.ok) log::warn("vellix_core", "firewall auto-config incomplete: {}", fw.message);
  app.set_firewall(fw);

  {
    std::lock_guard slot(presence.slot_mu_);
    if (!presence.announcement_) {
      const char* step = "build service info";
      try {
        if (!announceable(lan.address)) {
          throw Error::format("no address to announce (the scan gave {})", lan.address);
        }
        MdnsService service{kMdnsInstance, kMdnsServiceType, kMdnsHostLabel, lan.address,
                            port,          {"path=/", "v=2"}};

        step = "start mdns daemon";
        std::unique_ptr<MdnsAnnouncement> announcement = env.mdns->start();
        step = "build service info";
        announcement->build(service);
        step = "register mdns service";
        // The announcement reports the names it holds whenever they change:
        // moved by a later collision, none while the responder is away,
        // held again when it is back. It lives inside `presence` and stops
        // calling before `presence` goes, so the raw pointer is safe; the
        // App may already be gone.
        std::weak_ptr<App> weak_app = core.app;
        LanPresence* p = &presence;
        std::string address = lan.address;
        // The names and App's host are written together under names_mu_, so
        // a report racing with the first one cannot leave stale names.
        auto on_names = [weak_app, p, port, address](const std::optional<MdnsNames>& names) {
          {
            std::lock_guard g(p->names_mu_);
            p->names_ = names;
            p->names_reported_ = true;
            if (auto a = weak_app.lock()) a->set_mdns_host(names ? std::optional(names->host) : std::nullopt);
          }
          if (names) {
            log_advertising(*names, port, address);
          } else {
            log::warn("vellix_core::mdns", kAnnouncementLost);
          }
        };
        MdnsNames names = announcement->publish(kMdnsRegisterLimit, std::move(on_names));

        {
          std::lock_guard g(presence.names_mu_);
          if (!presence.names_reported_) {  // else the announcement already reported newer names
            presence.names_ = names;
            app.set_mdns_host(names.host);
          }
        }
        presence.announcement_ = std::move(announcement);
        log_advertising(names, port, lan.address);
      } catch (const std::exception& e) {
        log::warn("vellix_core", kAdvertiseFailed, step);
        log::debug("vellix_core::mdns", "{}: {}", step, error_chain(e));
      }
    }
  }

  app.set_lan(std::move(lan));
}

awaitable<void> start_lan_presence_on(boost::asio::thread_pool::executor_type blocking, StartedCore core) {
  auto task = [core = std::move(core)] { start_lan_presence(core); };
  co_await run_blocking(blocking, std::move(task));
}

}  // namespace vellix::lan
