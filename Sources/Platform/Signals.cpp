/*
 * Termination-signal handling on POSIX threads. TerminationSignals blocks SIGINT, SIGTERM and
 * SIGHUP so that one thread can take them synchronously with sigwait, and restoreDefault hands
 * them back to default handling. resetSignalState undoes a mask or dispositions inherited across
 * exec. endBySignal ends the process so that its parent sees the given signal as the cause.
 */
#include "Platform/Signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace platform {

namespace {

sigset_t terminationSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// An empty sa_mask and no flags give plain default handling.
void setDefault(int signo) noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

} // namespace

void resetSignalState() noexcept {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        setDefault(signo);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void ignoreBrokenPipe() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

TerminationSignals::TerminationSignals() noexcept {
    sigset_t set = terminationSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// sigwait returns an error number rather than setting errno; on failure it simply waits again.
int TerminationSignals::wait() const noexcept {
    sigset_t set = terminationSet();
    for (;;) {
        int signo = 0;
        if (::sigwait(&set, &signo) == 0) {
            return signo;
        }
    }
}

void TerminationSignals::restoreDefault() const noexcept {
    sigset_t set = terminationSet();
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        setDefault(signo);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Default handling must be set first and the signal unblocked, or raise would be caught or held
// back.
void endBySignal(int signo) noexcept {
    setDefault(signo);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    ::_exit(128 + signo);
}

} // namespace platform
