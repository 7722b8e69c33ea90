#pragma once
// The cloud account of the person using the program, and a learner's sign-in
// at a centre.

#include <optional>
#include <ostream>
#include <string>

#include "base/secret.hpp"
#include "records/json_decl.hpp"

namespace vellix::records {

// The cloud account as the cloud sends it (read from a parsed value only).
struct StudentDto {
  std::string id;
  std::string userName;
  std::string firstName;
  std::string lastName;
  std::optional<std::string> email;

  bool operator==(const StudentDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("StudentDto", required("id", &StudentDto::id), required("userName", &StudentDto::userName),
                  required("firstName", &StudentDto::firstName), required("lastName", &StudentDto::lastName),
                  optional_default("email", &StudentDto::email));
  }
};

// The reply of desktopLogin and register. The token is a Secret: it prints
// as "[redacted]" and is only reachable through expose().
struct Auth {
  Secret token;
  StudentDto student;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("Auth", required("token", &Auth::token), required("student", &Auth::student));
  }
};

// Debug prints show the account id, never the token.
std::ostream& operator<<(std::ostream& os, const Auth& auth);

// The signed-in account as the program keeps it (the setting `me`).
struct Me {
  std::string id;
  std::string username;
  std::string firstName;
  std::string lastName;
  std::optional<std::string> email;

  bool operator==(const Me&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("Me", required("id", &Me::id), required("username", &Me::username),
                  required("firstName", &Me::firstName), required("lastName", &Me::lastName),
                  optional_default("email", &Me::email));
  }
};

// The account kept from the one the cloud sent (userName becomes username).
Me me_from_student(const StudentDto& student);

// The cloud's answer to a username check; handed on to the desktop as it came.
struct UsernameCheckDto {
  bool available = false;
  bool exists = false;
  std::optional<std::string> fullName;
  bool hasActiveSeat = false;
  std::optional<std::string> problem;

  bool operator==(const UsernameCheckDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("UsernameCheckDto", required("available", &UsernameCheckDto::available),
                  required("exists", &UsernameCheckDto::exists),
                  optional_default("fullName", &UsernameCheckDto::fullName),
                  required("hasActiveSeat", &UsernameCheckDto::hasActiveSeat),
                  optional_default("problem", &UsernameCheckDto::problem));
  }
};

// Body of the learner sign-in request. The PIN is kept as a Secret.
struct SignInReq {
  std::string username;
  Secret pin;
  bool force = false;

  bool operator==(const SignInReq&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("SignInReq", required("username", &SignInReq::username), required("pin", &SignInReq::pin),
                  with_default("force", &SignInReq::force));
  }
};

// Debug prints show the user name, never the PIN.
std::ostream& operator<<(std::ostream& os, const SignInReq& req);

}  // namespace vellix::records
