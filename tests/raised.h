#pragma once

// What a call raised, as "<class> <message>", or "nothing": one string compares the class and
// the message of a file utilities' failure at once.

#include <exception>
#include <functional>
#include <string>

#include "exception.h"
#include "fileio.h"

namespace quorvane::test {

inline std::string Raised(const std::function<void()>& action) {
    try {
        action();
    } catch (const EFOpenError& e) {
        return "EFOpenError " + e.Message();
    } catch (const EFCreateError& e) {
        return "EFCreateError " + e.Message();
    } catch (const EInOutError& e) {
        return "EInOutError " + e.Message();
    } catch (const EFileInUse& e) {
        return "EFileInUse " + e.Message();
    } catch (const Exception& e) {
        return "Exception " + e.Message();
    } catch (const std::exception& e) {
        return std::string("std::exception ") + e.what();
    }
    return "nothing";
}

}  // namespace quorvane::test
