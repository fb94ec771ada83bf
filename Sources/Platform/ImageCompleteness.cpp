#include "Platform/ImageCompleteness.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform {

namespace {

/// Reads up to `size` bytes at `offset`; fewer at the end of the file, none on error.
size_t readAt(int fd, uint64_t offset, unsigned char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

uint32_t bigEndian32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool pngComplete(int fd, uint64_t fileSize) {
    uint64_t at = 8; // the signature
    unsigned char header[8];
    while (at + 12 <= fileSize) {
        if (readAt(fd, at, header, sizeof header) != sizeof header) {
            return false;
        }
        const uint64_t next = at + 12 + bigEndian32(header);
        if (next > fileSize) {
            return false;
        }
        if (std::memcmp(header + 4, "IEND", 4) == 0) {
            return true;
        }
        at = next;
    }
    return false;
}

bool jpegComplete(int fd, uint64_t fileSize) {
    // Walk the header segments to the first scan; thumbnails inside them carry their own EOI.
    uint64_t at = 2;
    unsigned char marker[4];
    for (;;) {
        if (readAt(fd, at, marker, sizeof marker) != sizeof marker || marker[0] != 0xFF) {
            return false;
        }
        if (marker[1] == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker[1] == 0xDA) {
            break;
        }
        at += 2 + ((uint64_t{marker[2]} << 8) | marker[3]);
        if (at >= fileSize) {
            return false;
        }
    }
    // In entropy-coded data every 0xFF is followed by 0x00 or a restart marker, so the first
    // 0xFF 0xD9 after the scan header is the end of the image.
    std::vector<unsigned char> block(1 << 16);
    bool previousWasFF = false;
    for (uint64_t offset = at; offset < fileSize;) {
        const size_t n = readAt(fd, offset, block.data(), block.size());
        if (n == 0) {
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            if (previousWasFF && block[i] == 0xD9) {
                return true;
            }
            previousWasFF = block[i] == 0xFF;
        }
        offset += n;
    }
    return false;
}

} // namespace

bool looksComplete(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 8) {
        return false;
    }
    const auto fileSize = static_cast<uint64_t>(info.st_size);
    unsigned char start[8];
    if (readAt(fd, 0, start, sizeof start) != sizeof start) {
        return false;
    }
    static constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P',  'N',  'G',
                                                                   0x0D, 0x0A, 0x1A, 0x0A};
    if (std::memcmp(start, kPngSignature.data(), kPngSignature.size()) == 0) {
        return pngComplete(fd, fileSize);
    }
    if (start[0] == 0xFF && start[1] == 0xD8 && start[2] == 0xFF) {
        return jpegComplete(fd, fileSize);
    }
    return true;
}

} // namespace platform
