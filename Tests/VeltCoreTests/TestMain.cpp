// The test program is also a job runner: convert_images starts background jobs from this
// process's own executable with "__job" and the job id, exactly as `rastaro` is started in the
// MCP server, so the tests exercise that road unchanged.

#include "VeltCore/VeltJobs.hpp"

#include <gtest/gtest.h>

#include <string_view>

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "__job") {
        velt::VeltJobStore().run(argv[2]);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
