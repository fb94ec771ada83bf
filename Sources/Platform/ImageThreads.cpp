/*
 * Reads and sets the process-wide vips concurrency, initialising the image libraries before each
 * call.
 */
#include "Platform/ImageThreads.hpp"

#include "Platform/ImageLibraries.hpp"

#include <vips/vips.h>

#include <algorithm>

namespace platform {

void setImageThreadsPerTask(int threads) {
    initImageLibraries();
    // Zero or negative requests are raised to one thread.
    vips_concurrency_set(std::max(1, threads));
}

int imageThreadsPerTask() {
    initImageLibraries();
    return vips_concurrency_get();
}

} // namespace platform
