#pragma once

// Byte-level UTF-8 checks for text that arrives from files and other
// processes before it is shown or written.

#include <string>
#include <string_view>

namespace tf {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid or truncated sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace tf
