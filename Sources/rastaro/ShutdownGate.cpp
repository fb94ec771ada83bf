/*
 * Keeps one count of running work under one mutex: enter waits while the gate is closing, then
 * counts one and returns a pass whose destruction uncounts it and wakes waiters. closeAndWait sets
 * closing and sleeps until the count is zero; gatedRegistry wraps each action in a pass.
 */
#include "rastaro/ShutdownGate.hpp"

namespace rastaro {

ShutdownGate::Pass::~Pass() {
    // A moved-from pass has a null gate, so each count is dropped exactly once.
    if (gate_ == nullptr) {
        return;
    }
    {
        std::lock_guard lock(gate_->mutex_);
        --gate_->running_;
    }
    gate_->changed_.notify_all();
}

ShutdownGate::Pass ShutdownGate::enter() {
    std::unique_lock lock(mutex_);
    // Parked for good: the thread that closed the gate ends the process.
    changed_.wait(lock, [this] { return !closing_; });
    ++running_;
    return Pass(this);
}

bool ShutdownGate::busy() {
    std::lock_guard lock(mutex_);
    return running_ > 0;
}

void ShutdownGate::closeAndWait() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.wait(lock, [this] { return running_ == 0; });
}

sorv::ActionRegistry gatedRegistry(const sorv::ActionRegistry& registry, ShutdownGate& gate) {
    std::vector<sorv::AgentAction> actions = registry.actions;
    for (auto& action : actions) {
        // The gate is captured by reference, so it must outlive the returned registry.
        action.run = [&gate, run = std::move(action.run)](const sorv::Arguments& arguments) {
            auto pass = gate.enter();
            return run(arguments);
        };
    }
    return sorv::ActionRegistry(std::move(actions));
}

} // namespace rastaro
