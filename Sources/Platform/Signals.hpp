#pragma once

namespace platform {

/// Puts the signal state a program inherits back to normal: nothing blocked, and default
/// handling for the termination signals and SIGPIPE. A blocked mask and ignored signals
/// survive exec, so a process started by one that blocks them would otherwise be unkillable.
void resetSignalState() noexcept;

/// Lets writes to a closed pipe or socket fail with EPIPE instead of killing the process.
void ignoreBrokenPipe() noexcept;

/// SIGINT, SIGTERM and SIGHUP, the signals that ask a process to end, taken over by one
/// thread that waits for them. Create it on the main thread before any other thread starts:
/// it blocks the signals in the calling thread, and threads created later inherit that, so
/// the signals reach no thread except the one in `wait`.
class TerminationSignals {
public:
    TerminationSignals() noexcept;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    /// Blocks until one of the signals arrives; returns its number.
    int wait() const noexcept;
    /// Unblocks the signals in the calling thread with their default handling, so that the
    /// next one ends the process at once.
    void restoreDefault() const noexcept;
};

/// Ends the process the way `signo` would have with its default handling, so that a parent
/// (a shell) sees it stopped by that signal.
[[noreturn]] void endBySignal(int signo) noexcept;

} // namespace platform
