// Runs one background job the way `rastaro __job <id>` does, and nothing else.

#include "VeltCore/VeltJobs.hpp"

#include <string_view>

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "__job") {
        velt::VeltJobStore().run(argv[2]);
    }
    return 0;
}
