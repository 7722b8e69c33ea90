#pragma once
#include <string>

#include "records/json_form.hpp"

namespace vellix::testing {

// The bare reading message of `f`, or "(read)" when it reads.
template <class F>
std::string read_message(F&& f) {
  try {
    f();
    return "(read)";
  } catch (const json_form::ReadError& e) {
    return e.message();
  }
}

}  // namespace vellix::testing
