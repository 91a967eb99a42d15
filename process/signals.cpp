#include "signals.h"

namespace quorvane {

#ifndef _WIN32
void IgnoreSignalsOfFailedWrites() noexcept {
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
}
#endif

}  // namespace quorvane
