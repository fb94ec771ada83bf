#include "Platform/ImageLibraries.hpp"

#include "Platform/SystemError.hpp"

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <vips/vips8>

#include <initializer_list>
#include <mutex>
#include <string>

namespace platform {

namespace {

void ignoreLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void silenceLibraries() {
    // Messages of the libraries would land on stderr, which the MCP server and the command
    // line own. Failures still reach us through vips_error_buffer() and exceptions.
    const auto levels =
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"VIPS", "GLib", "GLib-GObject", "GModule", "GLib-GIO"}) {
        g_log_set_handler(domain, levels, ignoreLog, nullptr);
    }
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(nullptr);
}

std::mutex& xmpMutex() {
    static std::mutex mutex;
    return mutex;
}

// The XMP toolkit under exiv2 is not thread-safe; exiv2 calls this around every use of it.
void lockXmp(void*, bool lock) {
    if (lock) {
        xmpMutex().lock();
    } else {
        xmpMutex().unlock();
    }
}

void startLibraries() {
    silenceLibraries();
    if (VIPS_INIT("rastaro") != 0) {
        std::string reason = vips_error_buffer();
        vips_error_clear();
        throw SystemError("Could not start the image library: " + reason, 0);
    }
    // libvips starts libheif only when it first loads a HEIF file; the HEIC encoder and the
    // capability queries use it directly, possibly before that.
    heif_init(nullptr);
    // Every conversion opens different files; cached operations would only keep the pixels
    // and descriptors of finished images alive while the next images are decoded.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // Start-up may have logged before the handlers existed for every domain; silence again in
    // case libvips replaced any handler while loading its modules.
    silenceLibraries();

    Exiv2::XmpParser::initialize(lockXmp, nullptr);
    // Without this, HEIC and AVIF open as QuickTime files with no Exif at all.
    Exiv2::enableBMFF(true);
}

} // namespace

void initImageLibraries() {
    static std::once_flag once;
    std::call_once(once, startLibraries);
}

} // namespace platform
