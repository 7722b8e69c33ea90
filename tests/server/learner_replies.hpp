#pragma once
// Texts the learner server's tests expect in more than one suite.

#include <string_view>

namespace vellix::server::testing {

inline constexpr std::string_view kNotACentre =
    R"({"code":"NOT_A_CENTRE","error":"This computer is not running a CBT centre."})";
inline constexpr std::string_view kSignInEnded =
    R"({"code":"SIGNED_OUT","error":"Your sign-in has ended. Sign in again."})";
// The centre the fixtures set up, as /api/health and the sign-in page read it.
inline constexpr std::string_view kCentre =
    R"({"id":"c1","name":"Bright Future CBT","state":"Lagos","phone":"0800","ownerUsername":"owner","deviceId":null})";
// A request head's line saying the body is JSON.
inline constexpr std::string_view kJson = "Content-Type: application/json\r\n";

}  // namespace vellix::server::testing
