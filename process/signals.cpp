/*
 * Sets process-wide signal dispositions, to outlive failed writes or to die by a given signal.
 */
#include "signals.h"

#include <pthread.h>
#include <unistd.h>

namespace quorvane {

#ifndef _WIN32
void IgnoreSignalsOfFailedWrites() noexcept {
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
}

void EndBySignal(int signal) noexcept {
    ::signal(signal, SIG_DFL);
    // Left blocked, the raised signal would stay pending and _exit would run instead.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}
#endif

}  // namespace quorvane
