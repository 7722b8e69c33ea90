#pragma once
// What reading a record of type T from a JSON text says: "(read)" when it
// reads, or the error as the reader displays it.

#include <string>
#include <string_view>

#include "records/json_form.hpp"

namespace vellix::testing {

template <class T>
std::string value_error(std::string_view text) {
  try {
    json_form::from_value<T>(json_form::parse(text));
    return "(read)";
  } catch (const json_form::ReadError& e) {
    return e.display();
  }
}

}  // namespace vellix::testing
