#pragma once

// The window works in UTF-8 inside and hands the system UTF-16 at its wide calls: these convert
// at that boundary. Bytes that are not UTF-8, and lone surrogates, become U+FFFD.

#include <string>
#include <string_view>

namespace quorvane::win {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace quorvane::win
