#pragma once

// How a failure that reaches a front end is shown: the rule of the error display, and the
// message of the exception being handled.

#include <string>

namespace quorvane {

// The text the error display shows for a failure: the message, with a full stop added when its
// last character has a greater code than the full stop.
std::string ErrorDisplayText(const std::string& message);

// Inside a catch block: the message of the exception being handled, as UTF-8 text ("Unknown
// exception" for one that is neither ours nor a standard one).
std::string CurrentExceptionMessage();

}  // namespace quorvane
