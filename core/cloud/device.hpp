#pragma once
// This computer as the cloud sees it: the signed device record sent with the
// check-in, the label people recognise the computer by, and the full name of
// the signed-in account.

#include <string>

#include "base/environment.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "crypto/seal.hpp"
#include "records/account.hpp"
#include "records/json_form.hpp"

namespace vellix::cloud {

// The device record, a JSON object of seven texts (written, as every generic
// value, with its members sorted by name):
//   deviceId      `device_id`
//   publicKey     Base64 of the key's 32-byte public key
//   machineLabel  `machine_label`
//   platform      kPlatform (base/platform.hpp)
//   appVersion    `version`
//   timestamp     one reading of `clock`, RFC 3339 with "+00:00" and as many
//                 fraction digits as it needs (none, 3, 6 or 9)
//   signature     Base64 of the Ed25519 signature over "{deviceId}|{timestamp}"
// Build it anew for every operation that sends it. Cannot fail.
json_form::Value device_input(const crypto::SigningKey& key, const std::string& device_id,
                              const std::string& machine_label, const std::string& version,
                              const Clock& clock = system_clock());

// host_name(), or "This computer" when no source gives a name (an empty
// COMPUTERNAME is a name: the label is then empty). Blocks while `hostname`
// runs: call it from a blocking thread.
std::string machine_label(const Environment& env = system_environment(),
                          ProcessRunner& runner = system_process_runner());

// "{firstName} {lastName}" trimmed of white space at both ends.
std::string student_full_name(const records::Me& me);

}  // namespace vellix::cloud
