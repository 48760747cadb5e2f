#pragma once

// Text helpers of the desktop host: white space as the operator types it
// (every Unicode space, not only ASCII), counted in characters.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tf::host {

// The words of a text split at runs of white space; invalid UTF-8 reads as U+FFFD.
std::vector<std::string> split_words(std::string_view text);

// The words of a text joined by single blanks: runs of white space collapse
// and both ends are trimmed.
std::string collapse_blanks(std::string_view text);

// The text without white space at either end.
std::string_view trim_blanks(std::string_view text);

// Characters (code points) of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

bool has_white_space(std::string_view text);
// True when the text holds a control character (category Cc) other than white space.
bool has_control_chars(std::string_view text);

// The text in lower case, character by character.
std::string lower_text(std::string_view text);

// The text with full Unicode case folding ("Straße" and "STRASSE" fold alike).
std::string fold_case(std::string_view text);

}  // namespace tf::host
