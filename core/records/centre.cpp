/*
 * Copies the cloud's centre into the stored form, and merges the stored centre with the learner
 * service's network state into the status the desktop shows.
 */
#include "records/centre.hpp"

#include <fmt/format.h>

namespace vellix::records {

CentreStored centre_stored_from_dto(const CentreDto& dto) {
  CentreStored stored{dto.id, dto.name, dto.state, dto.phone, dto.ownerUsername, std::nullopt};
  if (dto.device) stored.deviceId = dto.device->deviceId;
  return stored;
}

CentreStatus centre_status(const CentreStored& centre, const CentreNetwork& network) {
  CentreStatus status;
  status.id = centre.id;
  status.name = centre.name;
  status.state = centre.state;
  status.phone = centre.phone;
  status.ownerUsername = centre.ownerUsername;
  status.address = network.learnerUrl ? *network.learnerUrl : fmt::format("http://127.0.0.1:{}", network.port);
  status.hostname = network.mdnsHost;
  status.port = network.port;
  status.wifi = network.wifi.value_or("Unknown");
  // When no registration has run yet, the firewall reads as working.
  status.firewallOk = network.firewallOk.value_or(true);
  status.firewallHint = network.firewallHint;
  status.multipleNetworks = network.multipleNetworks;
  status.computer = network.computer;
  return status;
}

}  // namespace vellix::records
