#pragma once
// The practice centre: as the cloud sends it (CentreDto with its centre
// computer, DeviceViewDto, and its seats), as this computer keeps it (the
// setting `centre`, CentreStored) and as the desktop shows it with its
// network state (CentreStatus).
//
//   from_value<CentreDto>(v), from_value<std::optional<CentreDto>>(v)  (null: no centre)
//   to_text(stored), try_from_text<CentreStored>(setting)             (the setting `centre`)
//   to_text(std::optional<CentreStatus>)                              (the object, or null)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_decl.hpp"
#include "records/seat.hpp"

namespace vellix::records {

// The cloud's view of the computer set up as the centre computer.
struct DeviceViewDto {
  std::string deviceId;
  std::optional<std::string> machineLabel;
  std::optional<std::string> platform;
  std::optional<std::string> lastCheckInAt;  // as the cloud recorded it

  bool operator==(const DeviceViewDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("DeviceViewDto", required("deviceId", &DeviceViewDto::deviceId),
                  optional_default("machineLabel", &DeviceViewDto::machineLabel),
                  optional_default("platform", &DeviceViewDto::platform),
                  optional_default("lastCheckInAt", &DeviceViewDto::lastCheckInAt));
  }
};

// The centre as the cloud sends it (read from a parsed value only).
struct CentreDto {
  std::string id;
  std::string name;
  std::string state;
  std::string phone;
  std::string ownerUsername;
  std::string createdAt;  // kept as the cloud gives it
  std::optional<DeviceViewDto> device;
  std::vector<SeatDto> seats;

  bool operator==(const CentreDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("CentreDto", required("id", &CentreDto::id), required("name", &CentreDto::name),
                  required("state", &CentreDto::state), required("phone", &CentreDto::phone),
                  required("ownerUsername", &CentreDto::ownerUsername),
                  required("createdAt", &CentreDto::createdAt), optional_default("device", &CentreDto::device),
                  with_default("seats", &CentreDto::seats));
  }
};

// The centre as this computer keeps it: the setting `centre`.
struct CentreStored {
  std::string id;
  std::string name;
  std::string state;
  std::string phone;
  std::string ownerUsername;
  std::optional<std::string> deviceId;  // the centre computer's device id

  bool operator==(const CentreStored&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("CentreStored", required("id", &CentreStored::id), required("name", &CentreStored::name),
                  required("state", &CentreStored::state), required("phone", &CentreStored::phone),
                  required("ownerUsername", &CentreStored::ownerUsername),
                  optional_default("deviceId", &CentreStored::deviceId));
  }
};

// The five centre texts copied; deviceId from the centre's device, absent
// without one. createdAt and the seats are not kept here.
CentreStored centre_stored_from_dto(const CentreDto& dto);

// The centre and how learners reach it, for the desktop (written only).
struct CentreStatus {
  std::string id;
  std::string name;
  std::string state;
  std::string phone;
  std::string ownerUsername;
  std::string address;                  // the URL learners open
  std::optional<std::string> hostname;  // "{}.local" once announced
  std::uint16_t port = 0;
  std::string wifi;
  bool firewallOk = true;
  std::optional<std::string> firewallHint;
  bool multipleNetworks = false;
  std::string computer;  // this computer's machine label

  bool operator==(const CentreStatus&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("CentreStatus", required("id", &CentreStatus::id), required("name", &CentreStatus::name),
                  required("state", &CentreStatus::state), required("phone", &CentreStatus::phone),
                  required("ownerUsername", &CentreStatus::ownerUsername),
                  required("address", &CentreStatus::address), optional("hostname", &CentreStatus::hostname),
                  required("port", &CentreStatus::port), required("wifi", &CentreStatus::wifi),
                  required("firewallOk", &CentreStatus::firewallOk),
                  optional("firewallHint", &CentreStatus::firewallHint),
                  required("multipleNetworks", &CentreStatus::multipleNetworks),
                  required("computer", &CentreStatus::computer));
  }
};

// What the learner service holds about the network when it builds the
// status; a member left empty takes the status's fallback.
struct CentreNetwork {
  std::optional<std::string> learnerUrl;  // none: "http://127.0.0.1:{port}"
  std::optional<std::string> wifi;        // none: "Unknown"
  bool multipleNetworks = false;
  std::optional<bool> firewallOk;  // none (no registration has run): true
  std::optional<std::string> firewallHint;
  std::optional<std::string> mdnsHost;  // none before the announcement runs
  std::uint16_t port = 0;               // the learner server's bound port
  std::string computer;                 // the machine label
};

CentreStatus centre_status(const CentreStored& centre, const CentreNetwork& network);

}  // namespace vellix::records
