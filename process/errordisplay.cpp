#include "errordisplay.h"

#include <exception>

#include "exception.h"

namespace quorvane {

std::string ErrorDisplayText(const std::string& message) {
    // A text that already ends a sentence, as the system's Chinese texts do, gets nothing.
    for (const char* mark : {"\u3002", "\uFF01", "\uFF1F"}) {  // 。！？
        const std::string end(mark);
        if (message.size() >= end.size() &&
            message.compare(message.size() - end.size(), end.size(), end) == 0) {
            return message;
        }
    }
    // Otherwise a full stop after a last character above it. In UTF-8 every byte of a
    // character beyond ASCII is above the full stop, so the last byte decides as the last
    // character would.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
    return message;
}

std::string CurrentExceptionMessage() {
    try {
        throw;
    } catch (const Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace quorvane
