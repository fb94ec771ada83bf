#pragma once

#include "SorvCore/AgentAction.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace rastaro {

/// Lets a request to end the process (Ctrl+C, SIGTERM) wait for the work that writes files:
/// each piece of such work holds a pass while it runs; `closeAndWait` lets no new piece start
/// and returns once the running ones are done. Outputs are published atomically anyway, so
/// this is about not leaving hidden temporary files behind, and about finishing a group's
/// summary line and statistics.
class ShutdownGate {
public:
    class Pass {
    public:
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass();

    private:
        friend class ShutdownGate;
        explicit Pass(ShutdownGate* gate) : gate_(gate) {}
        ShutdownGate* gate_;
    };

    /// Counts one piece of work until the pass is dropped. Once the gate is closing, never
    /// returns: the process is about to end and the work must not start.
    Pass enter();
    /// Whether any work holds a pass.
    bool busy();
    /// Refuses new work and waits until every pass is dropped.
    void closeAndWait();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    bool closing_ = false;
};

/// A copy of `registry` whose actions each hold a pass of `gate` while they run.
sorv::ActionRegistry gatedRegistry(const sorv::ActionRegistry& registry, ShutdownGate& gate);

} // namespace rastaro
