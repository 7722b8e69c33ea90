/*
 * Describes this computer to the cloud. device_input signs and packs the device record,
 * machine_label names the computer, and student_full_name joins the account's names. The three
 * functions are independent and share no state.
 */
#include "cloud/device.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/host_name.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace vellix::cloud {

json_form::Value device_input(const crypto::SigningKey& key, const std::string& device_id,
                              const std::string& machine_label, const std::string& version,
                              const Clock& clock) {
  // One reading: the same text is sent and signed.
  const std::string timestamp = format_rfc3339(clock.now());
  const crypto::Signature signature = key.sign(fmt::format("{}|{}", device_id, timestamp));
  json_form::Value record = json_form::Value::object();
  record["deviceId"] = device_id;
  // Only the public half of the key is sent, and the signature is checked against it.
  record["publicKey"] = base64_encode(key.public_key());
  record["machineLabel"] = machine_label;
  record["platform"] = std::string(kPlatform);
  record["appVersion"] = version;
  record["timestamp"] = timestamp;
  record["signature"] = base64_encode(signature);
  return record;
}

std::string machine_label(const Environment& env, ProcessRunner& runner) {
  // Only a missing name falls back to the fixed label, because an empty name from host_name is
  // still used as it is.
  if (auto name = host_name(env, runner)) return std::move(*name);
  return "This computer";
}

std::string student_full_name(const records::Me& me) {
  std::string joined = fmt::format("{} {}", me.firstName, me.lastName);
  // Trimming after the join drops the joining space when a name is empty, so "Ada" and "" give
  // "Ada".
  return std::string(trim_unicode(joined));
}

}  // namespace vellix::cloud
