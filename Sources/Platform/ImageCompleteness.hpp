#pragma once

namespace platform {

/// Whether the JPEG or PNG file open at `fd` reaches its end marker (EOI after the first scan;
/// IEND at the end of an unbroken chunk chain). Other types count as complete. libvips 8.14 can
/// lose the error of a cut-off JPEG or PNG between its worker threads and hand back a partly grey
/// image, so these two are checked before they are decoded. Reads with pread; the descriptor's
/// offset is left alone.
bool looksComplete(int fd);

} // namespace platform
