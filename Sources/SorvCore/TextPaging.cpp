#include "SorvCore/TextPaging.hpp"

#include "SorvCore/AgentAction.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <optional>

namespace sorv::TextPaging {

namespace {

// Walks a UTF-8 text one extended grapheme cluster at a time.
class Characters {
public:
    explicit Characters(std::string_view text) : text_(text) {
        if (!text_.empty()) {
            codePoint_ = first_ = decode(0, end_);
            extend();
        }
    }

    bool atEnd() const { return start_ >= text_.size(); }
    /// Byte range of the current character.
    size_t start() const { return start_; }
    size_t end() const { return end_; }
    /// Whether the current character is a lone line feed (a CR LF pair is one other character).
    bool isLineFeed() const { return first_ == '\n'; }

    void advance() {
        start_ = end_;
        if (atEnd()) {
            return;
        }
        codePoint_ = first_ = next_;
        end_ += nextLength_;
        extend();
    }

private:
    // Takes code points into the current character until one starts the next character.
    void extend() {
        while (end_ < text_.size()) {
            size_t length = 0;
            utf8proc_int32_t next = decode(end_, length);
            if (utf8proc_grapheme_break_stateful(codePoint_, next, &state_)) {
                next_ = next;
                nextLength_ = length;
                return;
            }
            codePoint_ = next;
            end_ += length;
        }
    }

    utf8proc_int32_t decode(size_t at, size_t& length) const {
        utf8proc_int32_t codePoint = 0;
        utf8proc_ssize_t read =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text_.data() + at),
                             static_cast<utf8proc_ssize_t>(text_.size() - at), &codePoint);
        if (read < 1) {
            // A stray byte stands on its own, like the replacement character it shows as.
            length = 1;
            return 0xFFFD;
        }
        length = static_cast<size_t>(read);
        return codePoint;
    }

    std::string_view text_;
    size_t start_ = 0;
    size_t end_ = 0;
    utf8proc_int32_t first_ = 0;     // first code point of the current character
    utf8proc_int32_t codePoint_ = 0; // last code point of the current character
    utf8proc_int32_t next_ = 0;      // first code point of the next character
    size_t nextLength_ = 0;
    utf8proc_int32_t state_ = 0;
};

} // namespace

int64_t characterCount(std::string_view text) {
    int64_t count = 0;
    for (Characters characters(text); !characters.atEnd(); characters.advance()) {
        ++count;
    }
    return count;
}

std::string page(std::string_view text, int64_t offset, int64_t pageSize,
                 const std::function<std::string(int64_t)>& continueHint) {
    // A page of no characters would never move the reader forward.
    pageSize = std::max<int64_t>(pageSize, 1);
    int64_t start = std::max<int64_t>(offset, 0);

    // One walk finds the page's byte bounds, the last line feed inside its window and the total.
    std::optional<size_t> startByte;
    std::optional<size_t> windowEndByte;
    std::optional<std::pair<int64_t, size_t>> lastLineFeed; // character index, byte after it
    int64_t total = 0;
    int64_t windowEnd = start > INT64_MAX - pageSize ? INT64_MAX : start + pageSize;
    for (Characters characters(text); !characters.atEnd(); characters.advance(), ++total) {
        if (total == start) {
            startByte = characters.start();
        }
        if (total == windowEnd) {
            windowEndByte = characters.start();
        }
        if (characters.isLineFeed() && total >= start && total < windowEnd) {
            lastLineFeed = {total, characters.end()};
        }
    }

    if (offset <= 0 && pageSize >= total) {
        return std::string(text);
    }
    if (start >= total) {
        throw ActionError("offset " + std::to_string(start) + " is past the end — the text has " +
                          std::to_string(total) + " characters.");
    }
    int64_t end = start + std::min(total - start, pageSize);
    size_t endByte = end < total ? *windowEndByte : text.size();
    if (end < total && lastLineFeed && lastLineFeed->first - start > pageSize / 2) {
        end = lastLineFeed->first + 1;
        endByte = lastLineFeed->second;
    }

    std::string result(text.substr(*startByte, endByte - *startByte));
    result += "\n\n";
    std::string range =
        std::to_string(start) + "–" + std::to_string(end) + " of " + std::to_string(total);
    if (end == total) {
        result += "[End: characters " + range + ".]";
    } else {
        result += "[Part: characters " + range + ". To continue, " + continueHint(end) + ".]";
    }
    return result;
}

} // namespace sorv::TextPaging
