#include "Platform/ImageCapabilities.hpp"

#include <gtest/gtest.h>

using platform::ImageType;

// The Debian packages this product is built on carry every one of these encoders; a missing
// one here means a broken build environment, not a feature to hide.
TEST(ImageCapabilities, FindsTheEncodersOfThisSystem) {
    for (ImageType type : {ImageType::jpeg, ImageType::png, ImageType::tiff, ImageType::heic,
                           ImageType::webp, ImageType::gif, ImageType::avif}) {
        EXPECT_TRUE(platform::canEncode(type)) << platform::preferredExtension(type);
    }
}
