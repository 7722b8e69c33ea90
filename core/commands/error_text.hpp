#pragma once
// The one text the desktop interface receives for a failed command.

#include <exception>
#include <string>

namespace vellix::commands {

// A cloud refusal found anywhere in the error's chain keeps its code in
// front: "{code}: {display text}" (the error's outermost text, which for a
// cloud error with nothing added is the cloud's message). Any other error
// gives its display text alone (its outermost text, without causes). An
// exception that is not one of ours gives its what().
std::string error_text(const std::exception_ptr& error);
std::string error_text(const std::exception& error);

}  // namespace vellix::commands
