#pragma once

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sorv {

/// The English or the Vietnamese text of a pair, with "%@" (English) or "%1$@", "%2$@", ...
/// (Vietnamese) replaced by the arguments. A translation set with setSorvTranslations() under
/// the English text wins in either language. With no arguments the text comes back exactly as
/// written. Safe from any thread.
std::string sorvL(const std::string& english, const std::string& vietnamese,
                  const std::vector<std::string>& args);

template <typename... Args>
requires(std::is_convertible_v<const Args&, std::string_view>&&...) std::string
    sorvL(const std::string& english, const std::string& vietnamese, const Args&... args) {
    return sorvL(english, vietnamese,
                 std::vector<std::string>{std::string(std::string_view(args))...});
}

/// The language code that decides the texts, fixed at first use: "en" or "vi" for the
/// application, which is localised into both.
const std::string& sorvLanguage();
/// Whether sorvL gives the Vietnamese texts, fixed at first use.
bool sorvIsVietnamese();

/// Overrides text pairs: English text -> the text to show in either language. The application
/// may install a shipped table at start-up; an empty table removes all overrides.
void setSorvTranslations(std::map<std::string, std::string> table);

/// The pieces of sorvL and of the language choice, for callers that decide themselves.
namespace SorvL {

/// The localisations the application declares, development language first.
inline const std::vector<std::string> declaredLocalizations{"en", "vi"};

/// The user's languages, most preferred first, as language tags ("vi-VN"): the entries of
/// LANGUAGE (colon-separated), else the locale of LC_ALL, LC_MESSAGES or LANG. The C and POSIX
/// locales name no language.
std::vector<std::string> userLanguages();

/// The declared localisations that the user's languages ask for, in the user's order; the
/// development language when none matches; empty when nothing is declared.
std::vector<std::string> preferredLocalizations(const std::vector<std::string>& declared,
                                                const std::vector<std::string>& userLanguages);

/// The first preferred localisation, else the first user language, else "en".
std::string language(const std::vector<std::string>& preferredLocalizations,
                     const std::vector<std::string>& userLanguages);

/// Vietnamese when the language is; otherwise, for an application with fewer than two
/// localisations, when the user's first language is.
bool isVietnamese(const std::string& language, size_t declaredCount,
                  const std::vector<std::string>& userLanguages);

/// The text with "%@" taking the arguments in order, "%N$@" taking argument N and "%%" giving
/// "%". The arguments are inserted as they are, never read as placeholders; a placeholder
/// without its argument and any other percent sign stay as written.
std::string format(std::string_view text, const std::vector<std::string>& args);

/// sorvL with the language given instead of the process-wide choice.
std::string localized(const std::string& english, const std::string& vietnamese,
                      const std::vector<std::string>& args, bool vietnameseTexts);

} // namespace SorvL

} // namespace sorv
