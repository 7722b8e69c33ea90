/*
 * Bodies of the desktop network commands plus the centre status they share. centre_status reads
 * the stored centre and joins it with App's cached LAN scan, firewall outcome and mDNS host.
 * fix_firewall and network_refresh take the shell's lock, run the firewall registration or network
 * scan on the blocking pool, and store the outcome back in App.
 */
#include "commands/network_commands.hpp"

#include "base/error.hpp"
#include "cloud/device.hpp"
#include "commands/shell.hpp"
#include "db/settings.hpp"
#include "lan/firewall.hpp"
#include "lan/join_qr.hpp"
#include "lan/presence.hpp"
#include "lan/scan.hpp"

namespace vellix::commands {

awaitable<std::optional<records::CentreStatus>> centre_status(std::shared_ptr<App> app,
                                                              BlockingExecutor blocking) {
  std::optional<std::string> text = co_await db::get_setting(app->db, db::setting::kCentre);
  // A missing setting and a stored centre that does not parse both give null rather than an error.
  if (!text) co_return std::nullopt;
  std::optional<records::CentreStored> centre = json_form::try_from_text<records::CentreStored>(*text);
  if (!centre) co_return std::nullopt;

  records::CentreNetwork net;
  net.port = app->port;
  // Without a scan or a firewall outcome, those fields keep their defaults.
  if (auto lan = app->lan()) {
    net.learnerUrl = lan->url;
    net.wifi = lan->label;
    net.multipleNetworks = lan->multipleNetworks;
  }
  if (auto fw = app->firewall()) {
    net.firewallOk = fw->ok;
    net.firewallHint = fw->hint;
  }
  net.mdnsHost = app->mdns_host();
  auto label = [] { return cloud::machine_label(); };
  net.computer = co_await run_blocking(blocking, label);
  co_return records::centre_status(*centre, net);
}

awaitable<bool> fix_firewall(std::shared_ptr<ShellAccess> shell, BlockingExecutor blocking) {
  LockedCore locked = co_await shell->lock_core();
  if (!locked.core) throw Error("starting");
  std::shared_ptr<App> app = locked.core->app;
  std::shared_ptr<lan::LanPresence> presence = locked.core->presence;
  // The lambda holds its own copy of the presence pointer, so the object stays alive while the
  // blocking thread uses it.
  auto task = [presence] { return lan::allow_in_firewall(*presence->env().firewall); };
  lan::FirewallStatus status = co_await run_blocking(blocking, task);
  // Read before the status is moved into App.
  bool ok = status.ok;
  app->set_firewall(std::move(status));
  co_return ok;
}

awaitable<std::optional<records::CentreStatus>> network_refresh(std::shared_ptr<ShellAccess> shell,
                                                                BlockingExecutor blocking) {
  // The core gate comes first, so before set-up this fails with the gate's text rather than
  // reaching the lock.
  std::shared_ptr<App> app = co_await await_core_app(shell);
  {
    LockedCore locked = co_await shell->lock_core();
    if (locked.core) {
      std::shared_ptr<lan::LanPresence> presence = locked.core->presence;
      std::uint16_t port = locked.core->app->port;
      auto scan = [presence, port] { return lan::scan_network(presence->env(), port); };
      lan::LanInfo info = co_await run_blocking(blocking, scan);
      locked.core->app->set_lan(std::move(info));
    }
  }
  co_return co_await centre_status(app, blocking);
}

awaitable<std::string> join_qr_svg(std::shared_ptr<App> app) {
  std::string url;
  if (auto lan = app->lan()) url = lan->url;
  co_return lan::render_join_qr(url).svg;
}

}  // namespace vellix::commands
