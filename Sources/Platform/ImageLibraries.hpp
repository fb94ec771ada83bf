#pragma once

namespace platform {

/// Starts libvips, libheif (through libvips) and exiv2 once per process, in a way that suits
/// converting several images at the same time on worker threads: no operation cache that would
/// hold image memory between images, exiv2's XMP toolkit set up with a lock, and no log output
/// from any of them (standard output and standard error belong to the program, not to the
/// libraries). Safe to call from any thread, any number of times; every function of the image
/// layer calls it first. Throws SystemError when libvips cannot start.
void initImageLibraries();

} // namespace platform
