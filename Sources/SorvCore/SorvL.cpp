/*
 * Chooses the process language and picks English, Vietnamese or an installed translation for each
 * message. userLanguages reads the locale environment, preferredLocalizations matches it against
 * declaredLocalizations, language picks one tag, and isVietnamese turns that tag into the flag
 * localized uses. processChoice runs this chain once and caches it. setSorvTranslations can
 * replace the translation table at any time, and translation checks that table before both
 * built-in texts.
 */
#include "SorvCore/SorvL.hpp"

#include "Platform/Environment.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace sorv {

namespace {

struct LanguageChoice {
    std::string language;
    bool vietnamese = false;
};

const LanguageChoice& processChoice() {
    // The function-local static runs the lambda only on the first call. Every later call, from any
    // thread, returns the same choice, so later environment changes have no effect.
    static const LanguageChoice choice = [] {
        std::vector<std::string> user = SorvL::userLanguages();
        std::string language = SorvL::language(
            SorvL::preferredLocalizations(SorvL::declaredLocalizations, user), user);
        bool vietnamese = SorvL::isVietnamese(language, SorvL::declaredLocalizations.size(), user);
        return LanguageChoice{language, vietnamese};
    }();
    return choice;
}

struct TranslationStore {
    std::mutex mutex;
    std::shared_ptr<const std::map<std::string, std::string>> table;
};

TranslationStore& translations() {
    static TranslationStore store;
    return store;
}

// Copies the shared pointer under the lock and searches outside it. A concurrent
// setSorvTranslations swaps the table without invalidating a search already under way.
std::optional<std::string> translation(const std::string& english) {
    std::shared_ptr<const std::map<std::string, std::string>> table;
    {
        std::lock_guard lock(translations().mutex);
        table = translations().table;
    }
    if (table) {
        if (auto found = table->find(english); found != table->end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

// "vi_VN.UTF-8@latin" -> "vi-VN"; none for the C and POSIX locales and for empty entries.
std::optional<std::string> languageTag(std::string_view locale) {
    // Drops the codeset and modifier. For example, "en_US.UTF-8" becomes "en_US" and then "en-US".
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        return std::nullopt;
    }
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::string lowercase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string primarySubtag(std::string_view tag) {
    return lowercase(tag.substr(0, tag.find('-')));
}

} // namespace

namespace SorvL {

std::vector<std::string> userLanguages() {
    std::vector<std::string> languages;
    if (auto list = platform::environment("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            if (auto tag = languageTag(rest.substr(0, colon))) {
                languages.push_back(*tag);
            }
            // With no colon left, the last entry has been read and rest is emptied.
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        if (!languages.empty()) {
            return languages;
        }
    }
    // If LANGUAGE yields no usable tag, only the first of these variables that the environment
    // reports is used. A set value that gives no tag, such as LANG=C, leaves the list empty
    // instead of falling through to the next variable.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto locale = platform::environment(name)) {
            if (auto tag = languageTag(*locale)) {
                languages.push_back(*tag);
            }
            break;
        }
    }
    return languages;
}

std::vector<std::string> preferredLocalizations(const std::vector<std::string>& declared,
                                                const std::vector<std::string>& userLanguages) {
    std::vector<std::string> preferred;
    auto add = [&](const std::string& localization) {
        if (std::find(preferred.begin(), preferred.end(), localization) == preferred.end()) {
            preferred.push_back(localization);
        }
    };
    // For each user language, an exact match (case-insensitive) wins over a match on the primary
    // subtag alone. With declared {"en","vi"} and user {"vi-VN","fr"}, "vi-VN" picks "vi", "fr"
    // matches nothing, and the result is {"vi"}.
    for (const std::string& wanted : userLanguages) {
        auto exact = std::find_if(declared.begin(), declared.end(), [&](const std::string& d) {
            return lowercase(d) == lowercase(wanted);
        });
        auto sameLanguage =
            std::find_if(declared.begin(), declared.end(), [&](const std::string& d) {
                return primarySubtag(d) == primarySubtag(wanted);
            });
        if (exact != declared.end()) {
            add(*exact);
        } else if (sameLanguage != declared.end()) {
            add(*sameLanguage);
        }
    }
    // With no match at all, the first declared localization is the fallback.
    if (preferred.empty() && !declared.empty()) {
        preferred.push_back(declared.front());
    }
    return preferred;
}

std::string language(const std::vector<std::string>& preferredLocalizations,
                     const std::vector<std::string>& userLanguages) {
    // preferredLocalizations returns an empty list only when nothing is declared, so the user's
    // first tag or "en" is used only in that case.
    if (!preferredLocalizations.empty()) {
        return preferredLocalizations.front();
    }
    if (!userLanguages.empty()) {
        return userLanguages.front();
    }
    return "en";
}

// If fewer than two localizations are declared, the chosen language may just be the sole default.
// In that case the user's first language decides.
bool isVietnamese(const std::string& language, size_t declaredCount,
                  const std::vector<std::string>& userLanguages) {
    if (language.starts_with("vi")) {
        return true;
    }
    if (declaredCount < 2) {
        return !userLanguages.empty() && userLanguages.front().starts_with("vi");
    }
    return false;
}

// Supports "%%", sequential "%@" and positional "%N$@". With args {"a","b"}, "%2$@ of %1$@" gives
// "b of a". A "%@" beyond the last argument stays as written.
std::string format(std::string_view text, const std::vector<std::string>& args) {
    std::string result;
    result.reserve(text.size());
    size_t next = 0; // the argument that the next "%@" takes
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            size_t percent = text.find('%', i);
            size_t end = percent == std::string_view::npos ? text.size() : percent;
            result.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        if (text.substr(i, 2) == "%%") {
            result += '%';
            i += 2;
            continue;
        }
        if (text.substr(i, 2) == "%@") {
            if (next < args.size()) {
                result += args[next++];
            } else {
                result.append("%@");
            }
            i += 2;
            continue;
        }
        // "%N$@", N a positive decimal number.
        size_t digitsEnd = i + 1;
        // The digit count is capped at nine, so std::stoul cannot overflow.
        while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9' &&
               digitsEnd - i <= 9) {
            ++digitsEnd;
        }
        if (digitsEnd > i + 1 && text.substr(digitsEnd, 2) == "$@") {
            size_t index = std::stoul(std::string(text.substr(i + 1, digitsEnd - i - 1)));
            if (index >= 1 && index <= args.size()) {
                result += args[index - 1];
                i = digitsEnd + 2;
                continue;
            }
        }
        // An index outside 1 to args.size(), or a "%" that starts no known form, is copied as a
        // literal "%" and the scan resumes after it.
        result += '%';
        ++i;
    }
    return result;
}

std::string localized(const std::string& english, const std::string& vietnamese,
                      const std::vector<std::string>& args, bool vietnameseTexts) {
    std::string text = translation(english).value_or(vietnameseTexts ? vietnamese : english);
    // With no arguments the text is returned unformatted, so a "%%" in it stays doubled.
    if (args.empty()) {
        return text;
    }
    return format(text, args);
}

} // namespace SorvL

std::string sorvL(const std::string& english, const std::string& vietnamese,
                  const std::vector<std::string>& args) {
    return SorvL::localized(english, vietnamese, args, sorvIsVietnamese());
}

const std::string& sorvLanguage() {
    return processChoice().language;
}

bool sorvIsVietnamese() {
    return processChoice().vietnamese;
}

void setSorvTranslations(std::map<std::string, std::string> table) {
    // An empty table is stored as null, so lookups fall straight through to the built-in texts.
    auto shared =
        table.empty()
            ? nullptr
            : std::make_shared<const std::map<std::string, std::string>>(std::move(table));
    std::lock_guard lock(translations().mutex);
    translations().table = std::move(shared);
}

} // namespace sorv
