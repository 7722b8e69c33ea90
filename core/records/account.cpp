/*
 * Turns the cloud's account into the kept Me, and prints the auth reply and the sign-in body for
 * debugging without their secrets.
 */
#include "records/account.hpp"

namespace vellix::records {

Me me_from_student(const StudentDto& student) {
  return Me{student.id, student.userName, student.firstName, student.lastName, student.email};
}

std::ostream& operator<<(std::ostream& os, const Auth& auth) {
  return os << "Auth{token: " << auth.token << ", student: " << auth.student.id << "}";
}

std::ostream& operator<<(std::ostream& os, const SignInReq& req) {
  // pin is a Secret, so it prints redacted.
  return os << "SignInReq{username: " << req.username << ", pin: " << req.pin << ", force: " << req.force
            << "}";
}

}  // namespace vellix::records
