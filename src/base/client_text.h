#pragma once

// Bounds for text that arrives from clients. A client can send a name or a
// field of any length; before such text is normalised or written to a log it
// is cut here, so its cost and its log line stay small whatever was sent.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/pyfmt.h"

namespace tf {

// Bytes of one piece of client text that a log line shows.
inline constexpr std::size_t LOG_TEXT_LIMIT = 64;
// Code points of client text that name normalisation looks at.
inline constexpr std::size_t NORMALISE_TEXT_LIMIT = 64;

// The first `limit` bytes of `text`, shortened so that no UTF-8 sequence is
// split (a cut never leaves a lone lead byte or continuation byte behind).
std::string_view cut_utf8_bytes(std::string_view text, std::size_t limit);

// The first `count` characters of `text`; each lead byte (anything but a
// continuation byte) starts a character, so invalid input is cut too.
std::string_view cut_code_points(std::string_view text, std::size_t count);

// The code point that starts at `at`, moving `at` past it. A byte that starts
// no valid sequence (overlong forms and surrogates included) reads as U+FFFD
// and moves `at` by one byte. `at` must be inside `text`.
char32_t next_code_point(std::string_view text, std::size_t& at);

// Characters of a UTF-8 text, read as next_code_point reads them: every
// byte outside a valid sequence counts as one.
std::size_t utf8_length(std::string_view text);

// The first `count` characters of a UTF-8 text, read the same way.
std::string utf8_prefix(std::string_view text, std::size_t count);

// What a log line shows of client text cut to `limit` bytes: "" when nothing
// was cut, else "[+N bytes]" with the number of bytes left out. The marker
// follows the cut text (after its closing quote when it is quoted).
std::string clipped_marker(std::string_view text, std::size_t limit = LOG_TEXT_LIMIT);

// Client text for a log line: cut to LOG_TEXT_LIMIT bytes, escaped as
// escape_control escapes (it can never start a new line), then the marker.
std::string log_text(std::string_view text);

// log_text of a text of which only the first bytes were built: `prefix` holds
// them (at least LOG_TEXT_LIMIT + 1 of them when the text is longer) and
// `whole_size` is the length of the whole text, which the marker counts.
std::string log_text_of_prefix(std::string_view prefix, std::size_t whole_size);

// Text from a client or a file quoted in a message: the quoted form (py_repr)
// of its first LOG_TEXT_LIMIT bytes, then the marker.
std::string log_repr(std::string_view text, EscapeAlso also = nullptr);

}  // namespace tf
