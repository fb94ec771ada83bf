// rastaro: the command line, the MCP server for AI assistants, the folder watcher and the
// background job process, all in one executable.

#include "Platform/Signals.hpp"
#include "SorvCore/AgentCLI.hpp"
#include "VeltCore/Support.hpp"
#include "VeltCore/VeltActions.hpp"
#include "VeltCore/VeltJobs.hpp"
#include "rastaro/ShutdownGate.hpp"
#include "rastaro/WatchMode.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

int runAgentCLI(const std::vector<std::string>& args, const sorv::ActionRegistry& registry) {
    return sorv::AgentCLI::main(args, velt::VeltInfo::serverName, velt::VeltInfo::version,
                                std::string(velt::VeltActions::instructions), registry);
}

/// The job road. A termination signal asks the job to stop the way cancel_job does: no further
/// image starts, the images in progress finish, and the record ends cancelled with the work
/// done so far counted. A second signal ends the process at once.
void runJob(const std::string& id) {
    platform::TerminationSignals signals;
    std::thread([id] {
        platform::TerminationSignals waiter;
        int signo = waiter.wait();
        waiter.restoreDefault();
        try {
            velt::VeltJobStore().cancel(id);
        } catch (const std::exception&) {
            platform::endBySignal(signo); // no such job, or it has finished already
        }
        for (;;) {
            ::pause();
        }
    }).detach();
    velt::VeltJobStore().run(id);
}

/// The MCP road. A client that goes away closes the pipes, which ends the loop with 0; a client
/// that sends SIGTERM or SIGINT instead ends the process only after the tool call in progress
/// has finished writing its files (a second signal ends it at once). Background jobs run in
/// sessions of their own and go on.
int serveMCP(const std::vector<std::string>& args, const sorv::ActionRegistry& registry) {
    platform::TerminationSignals signals;
    auto gate = std::make_shared<rastaro::ShutdownGate>();
    std::thread([gate] {
        platform::TerminationSignals waiter;
        int signo = waiter.wait();
        waiter.restoreDefault();
        gate->closeAndWait();
        platform::endBySignal(signo);
    }).detach();
    return runAgentCLI(args, rastaro::gatedRegistry(registry, *gate));
}

} // namespace

int main(int argc, char** argv) {
    sorv::AgentCLI::useEnglishForAgents(argc, argv);
    // A parent may have left signals blocked or ignored; exec keeps both.
    platform::resetSignalState();
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    const std::vector<std::string> args(argv + 1, argv + argc);

    if (args.size() == 2 && args[0] == "__job") {
        runJob(args[1]);
        return 0;
    }
    const bool mcp = !args.empty() && args[0] == "mcp";
    if (mcp) {
        velt::VeltActions::backgroundJobsEnabled = true;
    }
    const sorv::ActionRegistry& registry = velt::VeltActions::registry();
    if (args.size() >= 2 && args[0] == "watch") {
        return rastaro::watch(args, registry);
    }
    if (mcp) {
        return serveMCP(args, registry);
    }
    return runAgentCLI(args, registry);
}
