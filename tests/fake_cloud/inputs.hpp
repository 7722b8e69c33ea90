#pragma once
// The typed check of an operation's variables, as the cloud's GraphQL schema
// makes it before it runs anything: every variable the operation declares
// against its declared type, every input object against its members.
//
// GraphQL rules: a member of a non-null type ("String!") must be present and
// not null; a nullable one may be absent or null; Int is a whole number in
// the 32-bit range, Float any number, String a string, Boolean a boolean, a
// list a JSON array of its item type; a member an input type does not
// declare, or a variable the operation does not declare, is refused. On top
// of these, the rules the service keeps for its own inputs:
//   - SeatAssignInput.className may be absent, never null;
//   - DesktopDeviceInput.timestamp is RFC 3339 with the offset +00:00 and 0,
//     3, 6 or 9 fraction digits;
//   - DesktopCheckInInput.packs is an empty list.

#include <optional>
#include <string>
#include <string_view>

#include "fake_cloud/fake_cloud.hpp"

namespace vellix::fake {

// `operation_text` is the operation as the fake knows it; its variable
// definitions ("mutation($u: String!, $p: String!) { ...") are the declared
// types. Gives nothing when `variables` (an object) holds exactly what they
// allow, else the message of the first member found wrong:
//   Variable "$i" got invalid value at "i.device.timestamp": {what is wrong}
std::optional<std::string> check_variables(std::string_view operation_text, const Json& variables);

}  // namespace vellix::fake
