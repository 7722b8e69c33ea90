#pragma once
// The learner API's route handlers that live beside the server itself, and
// the table of this build's handlers (default_handlers(), router.hpp).

#include "server/router.hpp"

namespace vellix::server {

// GET /api/health, without sign-in or centre check: 200 with centreName
// (the stored centre's name, or null when none is stored or it cannot be
// read), mode (the setting, or "none" when absent or unreadable), ok (true),
// serverTime (now, RFC 3339 with "+00:00") and version. Never fails.
awaitable<Response> api_health(Call call);

}  // namespace vellix::server
