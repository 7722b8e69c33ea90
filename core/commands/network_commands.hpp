#pragma once
// The centre's network status and the desktop commands about the network:
// fix_firewall, network_refresh and join_qr_svg.
//
// Calling convention for the dispatcher: every body is a coroutine that
// takes its inputs by value and gives a typed result; the dispatcher writes
// the result as JSON (json_form::to_text; an absent CentreStatus is null,
// the SVG a JSON string) and turns a thrown error into the page's text with
// the command error text.
//   - join_qr_svg: the dispatcher first passes the core gate and hands over
//     the App it gave.
//   - fix_firewall, network_refresh: take the shell's lock themselves
//     (through ShellAccess), so they wait for each other and for
//     centre_setup's LAN presence step, and hold it while they work.
//   - Child processes and other blocking work run on `blocking` (the
//     runtime's blocking pool), never on the async worker.

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>

#include "records/centre.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"

namespace vellix::commands {

using BlockingExecutor = boost::asio::thread_pool::executor_type;

// The started core as the desktop shell holds it, with the shell's lock.
struct LockedCore {
  AsyncMutex::Guard guard;          // the shell's lock, released when this goes
  std::optional<StartedCore> core;  // none before set-up stored the core
};

// What the network commands need of the desktop shell's managed state.
class ShellAccess {
 public:
  virtual ~ShellAccess() = default;
  // Takes the shell's async lock (one permit, waiters in arrival order) and
  // gives it together with a copy of the started core stored under it.
  virtual awaitable<LockedCore> lock_core() = 0;
};

// The centre and how learners reach it, or none when no centre is stored
// (or the stored one does not read). Fails only when the setting cannot be
// read. The machine label is computed now (on `blocking`).
awaitable<std::optional<records::CentreStatus>> centre_status(std::shared_ptr<App> app,
                                                              BlockingExecutor blocking);

// Registers with the firewall again and stores the outcome in App; answers
// its ok. Before set-up has stored the core: Error "starting". Holds the
// shell's lock throughout.
awaitable<bool> fix_firewall(std::shared_ptr<ShellAccess> shell, BlockingExecutor blocking);

// Scans the network again (under the shell's lock) and stores the scan in
// App; answers the fresh centre status. Before set-up has stored the core:
// Error "The app is still starting.". Neither the firewall nor the mDNS
// announcement is touched.
awaitable<std::optional<records::CentreStatus>> network_refresh(std::shared_ptr<ShellAccess> shell,
                                                                BlockingExecutor blocking);

// The join URL of App's LAN information (the empty text without one) as a
// QR code in SVG. An encoder failure is thrown with the encoder's text.
awaitable<std::string> join_qr_svg(std::shared_ptr<App> app);

}  // namespace vellix::commands
