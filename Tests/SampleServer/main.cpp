/*
 * Entry point of the sample server: it line-buffers stdout, drops the program name and runs
 * AgentCLI::main over the sample's action registry.
 */
#include "SampleActions.hpp"

#include "SorvCore/AgentCLI.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    sorv::AgentCLI::useEnglishForAgents(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return sorv::AgentCLI::main(arguments, sample::kServerName, sample::kVersion,
                                sample::kInstructions, sample::registry());
}
