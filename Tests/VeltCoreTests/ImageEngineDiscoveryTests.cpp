/*
 * Tests the discovery helpers of ImageEngine: which paths count as images, how collectImages walks
 * folders and treats direct inputs, links and an excluded output folder, and the info, fileSize,
 * expand, freeNameCandidate and uniqueURL helpers. Most files are empty, made with touch, because
 * a known extension alone decides. Real encoded bytes appear only where content is read: the
 * no-extension check in isImage, and info.
 */
#include "VeltCore/ImageEngine.hpp"

#include "Platform/Environment.hpp"

#include "../Support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace engine = velt::ImageEngine;
using fixtures::Kind;

namespace {

// Parent folders are created first so nested names like "sub/b.png" can be touched in one call.
fs::path touch(const fs::path& file, std::string_view content = "") {
    fs::create_directories(file.parent_path());
    return fixtures::writeBytes(file, content);
}

// Keeps the order and makes each path relative to base, so expectations can list short names.
std::vector<fs::path> relative(const std::vector<fs::path>& paths, const fs::path& base) {
    std::vector<fs::path> out;
    for (const auto& path : paths) {
        out.push_back(path.lexically_relative(base));
    }
    return out;
}

} // namespace

TEST(ImageEngineDiscovery, InputExtensions) {
    EXPECT_EQ(engine::inputExtensions(),
              (std::set<std::string>{"heic", "heif", "jpg", "jpeg", "png", "webp", "tif", "tiff",
                                     "gif", "bmp", "avif"}));
}

TEST(ImageEngineDiscovery, IsImageByExtensionElseByContent) {
    fixtures::TempFolder folder;
    const std::string jpeg = fixtures::encode(Kind::jpeg);
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: nothing at the path
        bool image;
    };
    // A known extension decides regardless of letter case or content, even when nothing exists at
    // the path. An unknown extension is false even with JPEG bytes. With no extension, or only a
    // trailing dot, the content decides, and a missing file is false.
    const Case cases[] = {
        {"photo.JPG", "", true}, // the extension alone decides, even for an empty file
        {"photo.Heic", "", true},   {"photo.tif", std::nullopt, true},
        {"notes.txt", jpeg, false}, {"archive.jpg.zip", jpeg, false},
        {"scan", jpeg, true},       {"readme", std::string("plain text"), false},
        {"photo.", jpeg, true},     {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content) {
            touch(folder / c.name, *c.content);
        }
        EXPECT_EQ(engine::isImage(folder / c.name), c.image);
    }
    fs::create_directory(folder / "album");
    // A folder without an extension has no content to read, so it is not an image.
    EXPECT_FALSE(engine::isImage(folder / "album"));
}

TEST(ImageEngineDiscovery, WalkSkipsHiddenConvertedAndPackages) {
    fixtures::TempFolder folder;
    for (const char* name :
         {"a.jpg", ".hidden.png", ".cache/x.jpg", "sub/b.png", "sub/notes.txt", "Converted/c.jpg",
          "sub/Converted/c2.jpg", "sub/converted/d.jpg", "Trip.photoslibrary/e.jpg",
          "Tool.app/f.png", "Old.photolibrary/g.gif", "Kit.framework/h.bmp", "X.bundle/i.tif"}) {
        touch(folder / name);
    }
    // With recursion on, the walk skips hidden entries, folders named exactly "Converted"
    // (lowercase "converted" is walked), package folders such as .app or .photoslibrary, and files
    // without an image extension.
    EXPECT_EQ(relative(engine::collectImages({folder.path()}, true, std::nullopt), folder.path()),
              (std::vector<fs::path>{"a.jpg", "sub/b.png", "sub/converted/d.jpg"}));
    // With recursion off, only the top level is listed.
    EXPECT_EQ(relative(engine::collectImages({folder.path()}, false, std::nullopt), folder.path()),
              (std::vector<fs::path>{"a.jpg"}));
}

TEST(ImageEngineDiscovery, DirectInputsAreTakenAsGiven) {
    fixtures::TempFolder folder;
    touch(folder / "Converted/c.jpg");
    touch(folder / ".hidden.png");
    touch(folder / "real/photo.jpg");
    fs::create_symlink(folder / "real/photo.jpg", folder / "link.jpg");
    fs::create_symlink(folder / "real", folder / "linked-folder");
    // The skip rules apply only during a walk. A Converted folder or hidden file named directly is
    // still collected.
    EXPECT_EQ(engine::collectImages({folder / "Converted"}, true, std::nullopt),
              std::vector<fs::path>{folder / "Converted/c.jpg"});
    EXPECT_EQ(engine::collectImages({folder / ".hidden.png"}, true, std::nullopt),
              std::vector<fs::path>{folder / ".hidden.png"});
    // Links given directly are resolved, so the photo is listed once.
    EXPECT_EQ(engine::collectImages(
                  {folder / "link.jpg", folder / "linked-folder", folder / "real/photo.jpg"}, true,
                  std::nullopt),
              std::vector<fs::path>{folder / "real/photo.jpg"});
}

TEST(ImageEngineDiscovery, ExcludedFolderIsLeftOutUnderAnyName) {
    fixtures::TempFolder folder;
    touch(folder / "a.jpg");
    touch(folder / "out/result.jpg");
    touch(folder / "out/deeper/more.png");
    fs::create_symlink(folder / "out", folder / "shortcut");
    const std::vector<fs::path> expected{folder / "a.jpg"};
    // The excluded folder drops out together with everything below it.
    EXPECT_EQ(engine::collectImages({folder.path()}, true, folder / "out"), expected);
    // The excluded folder named through a link, and a dotted path to it.
    EXPECT_EQ(engine::collectImages({folder.path()}, true, folder / "shortcut"), expected);
    // The exclusion is compared after resolving links and normalizing dots, so every spelling of
    // "out" is left out.
    EXPECT_EQ(engine::collectImages({folder.path()}, true, folder / "x/../out/."), expected);
    // A link inside the tree that resolves to the excluded folder is not listed either.
    fs::create_symlink(folder / "out", folder / "out-link.jpg");
    EXPECT_EQ(engine::collectImages({folder.path()}, true, folder / "out"), expected);
    // Without the exclusion the link (its name says image) and the folder are collected.
    EXPECT_EQ(
        relative(engine::collectImages({folder.path()}, true, std::nullopt), folder.path()),
        (std::vector<fs::path>{"a.jpg", "out-link.jpg", "out/deeper/more.png", "out/result.jpg"}));
}

TEST(ImageEngineDiscovery, ResultIsDeduplicatedAndSortedByBytes) {
    fixtures::TempFolder folder;
    for (const char* name : {"b.jpg", "A.png", "a.png", "_u.gif", "Z/z.jpg"}) {
        touch(folder / name);
    }
    const auto found = engine::collectImages(
        {folder / "b.jpg", folder.path(), folder / "b.jpg", folder / "missing.jpg"}, true,
        std::nullopt);
    // Byte order puts uppercase letters before '_' and '_' before lowercase letters. The path
    // b.jpg reached three ways appears once, and the missing input is dropped.
    EXPECT_EQ(relative(found, folder.path()),
              (std::vector<fs::path>{"A.png", "Z/z.jpg", "_u.gif", "a.png", "b.jpg"}));
    // Inputs that do not exist produce an empty result, not an error.
    EXPECT_TRUE(engine::collectImages({folder / "missing", folder / "gone.jpg"}, true, std::nullopt)
                    .empty());
}

TEST(ImageEngineDiscovery, WalkSurvivesUnreadableFolders) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every folder";
    }
    fixtures::TempFolder folder;
    touch(folder / "a.jpg");
    touch(folder / "locked/b.jpg");
    fs::permissions(folder / "locked", fs::perms::none);
    // The unreadable subfolder is skipped, and the rest of the walk still returns a.jpg.
    EXPECT_EQ(engine::collectImages({folder.path()}, true, std::nullopt),
              std::vector<fs::path>{folder / "a.jpg"});
    // Permissions are restored so that TempFolder can delete the locked folder afterwards.
    fs::permissions(folder / "locked", fs::perms::owner_all);
}

TEST(ImageEngineDiscovery, InfoReadsHeadersAndContentType) {
    fixtures::TempFolder folder;
    fixtures::ImageRecipe located;
    located.width = 80;
    located.height = 60;
    located.gps = true;
    const fs::path jpeg = fixtures::write(folder / "photo.jpg", Kind::jpeg, located);
    const auto jpegInfo = engine::info(jpeg);
    ASSERT_TRUE(jpegInfo.has_value());
    // The fields are compared in aggregate order: path, byte size, width, height, content type and
    // whether GPS is present.
    EXPECT_EQ(*jpegInfo, (engine::ImageInfo{jpeg, static_cast<int64_t>(fs::file_size(jpeg)), 80, 60,
                                            "JPEG", true}));

    // The type comes from the content, not the name.
    const fs::path png = fixtures::write(folder / "misnamed.jpg", Kind::png);
    const auto pngInfo = engine::info(png);
    ASSERT_TRUE(pngInfo.has_value());
    EXPECT_EQ(pngInfo->type, "PNG");
    EXPECT_FALSE(pngInfo->hasLocation);

    const auto heicInfo = engine::info(fixtures::write(folder / "IMG_1.HEIC", Kind::heic, located));
    ASSERT_TRUE(heicInfo.has_value());
    EXPECT_EQ(heicInfo->type, "HEIC");
    EXPECT_TRUE(heicInfo->hasLocation);

    // Content that is not an image and a missing file both give no info instead of an error.
    EXPECT_EQ(engine::info(touch(folder / "notes.jpg", "just text")), std::nullopt);
    EXPECT_EQ(engine::info(folder / "missing.jpg"), std::nullopt);
}

TEST(ImageEngineDiscovery, FileSize) {
    fixtures::TempFolder folder;
    const fs::path file = touch(folder / "five.jpg", "12345");
    fs::create_symlink(file, folder / "link.jpg");
    EXPECT_EQ(engine::fileSize(file), 5);
    // The link is followed, so its target's size is reported. A missing path and a folder both
    // give 0.
    EXPECT_EQ(engine::fileSize(folder / "link.jpg"), 5);
    EXPECT_EQ(engine::fileSize(folder / "missing.jpg"), 0);
    EXPECT_EQ(engine::fileSize(folder.path()), 0);
}

TEST(ImageEngineDiscovery, ExpandResolvesTildeAndDots) {
    const fs::path home = platform::homeDirectory();
    const fs::path current = fs::current_path();
    struct Case {
        std::string text;
        fs::path url;
    };
    // A tilde expands only at the start of the text, so "/tmp/~user" stays as it is. Relative text
    // is made absolute against the current directory, "/.." collapses to the root, and a trailing
    // slash is dropped.
    const Case cases[] = {
        {"~/Pictures/../Downloads", (home / "Downloads").lexically_normal()},
        {"~", home.lexically_normal()},
        {"/a/./b/../c/", "/a/c"},
        {"/..", "/"},
        {"photos/./x/../y.jpg", (current / "photos/y.jpg").lexically_normal()},
        {"/tmp/~user", "/tmp/~user"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine::expand(c.text), c.url) << c.text;
    }
}

TEST(ImageEngineDiscovery, FreeNameCandidates) {
    struct Case {
        fs::path url;
        int n;
        fs::path candidate;
    };
    // n 0 returns the path unchanged. Any other n is inserted as " (n)" before the last extension
    // only, as in "archive.tar (1).gz", or appended when there is no extension.
    const Case cases[] = {
        {"/o/photo.jpg", 0, "/o/photo.jpg"},
        {"/o/photo.jpg", 1, "/o/photo (1).jpg"},
        {"/o/photo.jpg", 12, "/o/photo (12).jpg"},
        {"/o/IMG_4.HEIC", 1, "/o/IMG_4 (1).HEIC"},
        {"/o/scan", 2, "/o/scan (2)"},
        {"/o/archive.tar.gz", 1, "/o/archive.tar (1).gz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine::freeNameCandidate(c.url, c.n), c.candidate) << c.url << " " << c.n;
    }
}

TEST(ImageEngineDiscovery, UniqueURLSkipsEntriesOfAnyKind) {
    fixtures::TempFolder folder;
    EXPECT_EQ(engine::uniqueURL(folder / "photo.jpg"), folder / "photo.jpg");
    touch(folder / "photo.jpg");
    EXPECT_EQ(engine::uniqueURL(folder / "photo.jpg"), folder / "photo (1).jpg");
    fs::create_directory(folder / "photo (1).jpg");
    fs::create_symlink(folder / "nowhere", folder / "photo (2).jpg"); // dangling
    // A folder and a dangling link both count as taken names, so the count skips on to 3.
    EXPECT_EQ(engine::uniqueURL(folder / "photo.jpg"), folder / "photo (3).jpg");
}
