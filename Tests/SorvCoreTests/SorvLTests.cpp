/*
 * Tests SorvL, which picks an English or a Vietnamese text, fills its %@ and %N$@ placeholders,
 * and works out the language from declared localisations and the locale variables. The pure
 * functions take the language inputs as parameters, so each case is checked directly. sorvL,
 * sorvLanguage and sorvIsVietnamese use a process-wide choice instead. A table set through
 * setSorvTranslations overrides both built-in texts and is global, so the tests that set it reset
 * it afterwards.
 */
#include "SorvCore/SorvL.hpp"

#include "KitTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace SorvL = sorv::SorvL;
using kittest::ScopedEnv;
using Strings = std::vector<std::string>;

namespace {

// The English text uses a plain %@ while the Vietnamese uses the positional %1$@; both take the
// first argument.
const std::string kConnectedEnglish = "Connected to %@.";
const std::string kConnectedVietnamese = "Đã kết nối %1$@.";

// Clears every locale variable the language choice reads, then sets the given ones.
struct LocaleEnv {
    // Every variable is either set or unset, so values inherited from the test runner's
    // environment cannot change the outcome. Each ScopedEnv restores its variable at scope end, in
    // reverse member order.
    LocaleEnv(std::optional<std::string> language, std::optional<std::string> all,
              std::optional<std::string> messages, std::optional<std::string> lang)
        : language_("LANGUAGE", language), all_("LC_ALL", all), messages_("LC_MESSAGES", messages),
          lang_("LANG", lang) {}

    ScopedEnv language_, all_, messages_, lang_;
};

// This clears the global translation table on scope exit, even if the test leaves early, so no
// overrides leak into later tests.
struct TranslationsReset {
    ~TranslationsReset() { sorv::setSorvTranslations({}); }
};

} // namespace

// The final flag selects Vietnamese. Every %1$@ takes the same argument, so a repeated positional
// placeholder gets the value twice.
TEST(SorvL, PicksTheTextOfTheLanguageAndFillsItsPlaceholders) {
    EXPECT_EQ(SorvL::localized(kConnectedEnglish, kConnectedVietnamese, {"Cursor"}, false),
              "Connected to Cursor.");
    EXPECT_EQ(SorvL::localized(kConnectedEnglish, kConnectedVietnamese, {"Cursor"}, true),
              "Đã kết nối Cursor.");
    const std::string dragVietnamese =
        "Kéo %1$@ vào Applications, mở lại từ đó rồi mới bấm Kết nối. Nếu không, ứng dụng AI có "
        "thể không tìm thấy %1$@ sau khi khởi động lại máy.";
    EXPECT_EQ(SorvL::localized("Drag %@ into Applications.", dragVietnamese, {"Rastaro"}, true),
              "Kéo Rastaro vào Applications, mở lại từ đó rồi mới bấm Kết nối. Nếu không, ứng dụng "
              "AI có thể không tìm thấy Rastaro sau khi khởi động lại máy.");
}

// With an empty argument list the chosen text comes back untouched, so '%' signs and placeholders
// stay as written.
TEST(SorvL, WithoutArgumentsTheTextComesBackAsWritten) {
    EXPECT_EQ(SorvL::localized("100% done, %@ %1$@ %d", "Xong 100%", {}, false),
              "100% done, %@ %1$@ %d");
    EXPECT_EQ(SorvL::localized("100% done", "Xong 100%", {}, true), "Xong 100%");
}

// Only %@ and %N$@ are replaced, and %% becomes a single %. Each %@ takes the next argument in
// order, while indexes are 1-based, so %0$@, an index past the end and a %@ with no argument left
// all stay as written. Inserted values are not scanned again, and multi-digit indexes such as
// %12$@ work.
TEST(SorvL, FormatSubstitutesOnlyTheObjectPlaceholders) {
    struct Case {
        const char* text;
        Strings args;
        const char* expected;
    };
    const Case cases[] = {
        {"%@ and %@", {"a", "b"}, "a and b"},
        {"%2$@ before %1$@, %1$@ again", {"a", "b"}, "b before a, a again"},
        {"100%% of %@", {"x"}, "100% of x"},
        {"%@ %d %s %n %", {"x"}, "x %d %s %n %"}, // never read as printf directives
        {"%@ then %@", {"only"}, "only then %@"}, // a missing argument stays visible
        {"%3$@ %0$@", {"a"}, "%3$@ %0$@"},
        {"%@", {"%@ %1$@ %n%s"}, "%@ %1$@ %n%s"}, // arguments are inserted as they are
        {"%12$@", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "twelve"}, "twelve"},
        {"tail %", {"x"}, "tail %"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SorvL::format(c.text, c.args), c.expected) << c.text;
    }
}

// A table entry keyed by the English text wins over both built-in texts. A text without an entry,
// such as "Apps", falls back to the normal choice.
TEST(SorvL, TranslationTableWinsInEitherLanguage) {
    TranslationsReset reset;
    sorv::setSorvTranslations({{kConnectedEnglish, "Verbunden mit %@."}});
    EXPECT_EQ(SorvL::localized(kConnectedEnglish, kConnectedVietnamese, {"Cursor"}, true),
              "Verbunden mit Cursor.");
    EXPECT_EQ(SorvL::localized(kConnectedEnglish, kConnectedVietnamese, {"Cursor"}, false),
              "Verbunden mit Cursor.");
    EXPECT_EQ(SorvL::localized("Apps", "Ứng dụng AI", {}, true), "Ứng dụng AI");
    sorv::setSorvTranslations({});
    EXPECT_EQ(SorvL::localized(kConnectedEnglish, kConnectedVietnamese, {"Cursor"}, true),
              "Đã kết nối Cursor.");
}

// language returns the first preferred localisation, else the first user language, else "en".
// isVietnamese trusts that result only when more than one localisation is declared. With one or
// none it goes by the user's languages instead, so vi-VN first yields Vietnamese even though "en"
// was picked.
TEST(SorvL, LanguageFollowsLocalisationsThenUserLanguages) {
    struct Case {
        Strings preferred;
        size_t declared;
        Strings user;
        const char* language;
        bool vietnamese;
    };
    const Case cases[] = {
        {{"vi-VN", "en"}, 2, {"vi-VN", "en"}, "vi-VN", true},
        {{"en", "vi"}, 2, {"vi-VN", "en"}, "en", false}, // the bundle's own choice decides
        {{"en"}, 1, {"vi-VN", "en"}, "en", true},        // one localisation: the user decides
        {{}, 0, {"vi-VN"}, "vi-VN", true},
        {{}, 0, {}, "en", false},
        {{"en"}, 1, {}, "en", false},
    };
    for (const Case& c : cases) {
        std::string language = SorvL::language(c.preferred, c.user);
        EXPECT_EQ(language, c.language);
        EXPECT_EQ(SorvL::isVietnamese(language, c.declared, c.user), c.vietnamese) << c.language;
    }
}

// The matches follow the user's order and ignore the region, so vi-VN matches vi. When nothing
// matches, or there are no user languages, the result here is {"en"}, and with nothing declared it
// is empty.
TEST(SorvL, DeclaredLocalisationsAreMatchedInTheUsersOrder) {
    const Strings declared{"en", "vi"};
    EXPECT_EQ(SorvL::preferredLocalizations(declared, {"vi-VN", "en-GB"}), (Strings{"vi", "en"}));
    EXPECT_EQ(SorvL::preferredLocalizations(declared, {"fr-FR", "en-US"}), (Strings{"en"}));
    EXPECT_EQ(SorvL::preferredLocalizations(declared, {"fr-FR"}), (Strings{"en"}));
    EXPECT_EQ(SorvL::preferredLocalizations(declared, {}), (Strings{"en"}));
    EXPECT_EQ(SorvL::preferredLocalizations({}, {"vi"}), (Strings{}));
}

// LANGUAGE, a colon-separated list, is read first, then LC_ALL, LC_MESSAGES and LANG, and the
// first one set wins. Underscores become hyphens, and the encoding and any @ suffix are dropped. C
// and POSIX mean no user language and still end the search, while an empty LANGUAGE list falls
// through to the next variable.
TEST(SorvL, UserLanguagesComeFromTheLocaleVariables) {
    struct Case {
        std::optional<std::string> language, all, messages, lang;
        Strings expected;
    };
    const Case cases[] = {
        {"vi_VN:en_US", "en_US.UTF-8", {}, {}, {"vi-VN", "en-US"}},
        {{}, "vi_VN.UTF-8", "en_US.UTF-8", "en_US.UTF-8", {"vi-VN"}},
        {{}, {}, "vi_VN.UTF-8@latin", "en_US.UTF-8", {"vi-VN"}},
        {{}, {}, {}, "vi_VN.UTF-8", {"vi-VN"}},
        {{}, {}, {}, "C.UTF-8", {}},
        {{}, "POSIX", {}, "vi_VN.UTF-8", {}},
        {":", {}, {}, "vi_VN", {"vi-VN"}},
        {{}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        LocaleEnv env(c.language, c.all, c.messages, c.lang);
        EXPECT_EQ(SorvL::userLanguages(), c.expected)
            << c.language.value_or("") << "|" << c.all.value_or("") << "|" << c.lang.value_or("");
    }
}

// The process-wide choice is fixed at first use, so each language is checked in a fresh
// process: the threadsafe death-test style re-runs this test alone in a new executable.
TEST(SorvLDeathTest, ProcessLanguageFollowsTheUsersLocale) {
    // This saves the death-test style and puts it back on exit, so other tests keep their
    // configured style.
    struct StyleGuard {
        std::string saved = GTEST_FLAG_GET(death_test_style);
        ~StyleGuard() { GTEST_FLAG_SET(death_test_style, saved); }
    } styleGuard;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::optional<std::string> language, lang;
        const char* code;
        const char* expected;
    };
    const Case cases[] = {
        {"vi_VN:en", {}, "vi", "Đã kết nối Cursor."},
        {{}, "vi_VN.UTF-8", "vi", "Đã kết nối Cursor."},
        {{}, "en_GB.UTF-8", "en", "Connected to Cursor."},
        {{}, "fr_FR.UTF-8", "en", "Connected to Cursor."},
        {{}, {}, "en", "Connected to Cursor."},
    };
    for (const Case& c : cases) {
        // The environment is set in the parent before EXPECT_EXIT, so the re-run child inherits
        // it. The child checks all three process-wide calls and reports through its exit code, and
        // _Exit ends it at once without running destructors or atexit handlers. Locales other than
        // Vietnamese, such as en_GB or fr_FR, and no locale at all give English.
        LocaleEnv env(c.language, {}, {}, c.lang);
        EXPECT_EXIT(
            {
                bool right =
                    sorv::sorvL(kConnectedEnglish, kConnectedVietnamese, "Cursor") == c.expected &&
                    sorv::sorvLanguage() == c.code &&
                    sorv::sorvIsVietnamese() == (std::string(c.code) == "vi");
                std::_Exit(right ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.code << " " << c.expected;
    }
}
