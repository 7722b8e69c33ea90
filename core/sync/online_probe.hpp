#pragma once
// The online probe: can the cloud service be reached right now? It keeps
// App's online flag, which the automatic check-in rule and the status read,
// and the setting lastOnlineAt (the time of the last successful probe).

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::sync {

inline constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(6);

// Whether a probe reply's Date header makes it count: present, of visible
// ASCII characters, spaces and tabs only, and a date parse_rfc2822_date
// reads.
bool probe_date_counts(const std::optional<std::string_view>& date);

// One GET to the cloud endpoint (the apiEndpoint setting or the built-in
// one), without a body or a token, on the long-call pool, within
// `timeout`. A reply counts by its Date header alone (probe_date_counts);
// its status and body are not looked at (nor read). The online flag becomes
// the answer; a success also stores lastOnlineAt = now (a failing write is
// dropped). Logs nothing, and every trouble is "offline"; it fails only when
// a reset (sign-out, centre stop) began while it waited: then lastOnlineAt
// is not written (the count is read at its start and the write made under a
// pass of App's door, enter_unless_reset) and kSignedOutMeanwhile is
// thrown, the online flag set all the same. A probe that the reset ended
// (App's cloud cancel) learned nothing: the flag stays as it was, and
// kSignedOutMeanwhile is thrown.
awaitable<bool> probe_cloud(std::shared_ptr<App> app, std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace vellix::sync
