#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

/// Hands out a long text in pages that an AI assistant can accept, counted in user-perceived
/// characters (extended grapheme clusters).
namespace sorv::TextPaging {

/// The standard page size for callers to pass.
inline constexpr int64_t maxChars = 50000;

/// The page of `text` that starts at character `offset` (values below 1 mean the start) and
/// holds at most `pageSize` characters, cut after a line feed in the second half of the page
/// when there is one, followed by a footer naming its characters and, when more follows, the
/// words `continueHint` gives for the next page's offset. A text that fits on one page comes
/// back unchanged. Throws ActionError when `offset` lies at or beyond the end of the text.
std::string page(std::string_view text, int64_t offset, int64_t pageSize,
                 const std::function<std::string(int64_t)>& continueHint);

/// The number of user-perceived characters of a UTF-8 text; a byte that is not valid UTF-8
/// counts as one character.
int64_t characterCount(std::string_view text);

} // namespace sorv::TextPaging
