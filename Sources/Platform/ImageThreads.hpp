#pragma once

namespace platform {

/// How many threads the image library may use inside one image's decode-resize-encode
/// pipeline. The multi-image runner already converts several images at once, one per worker
/// thread; it sets this so that its workers times this number stays near the processor count
/// instead of multiplying into an oversubscribed machine. Applies to the whole process.
void setImageThreadsPerTask(int threads);

/// The current number of threads per image pipeline.
int imageThreadsPerTask();

} // namespace platform
