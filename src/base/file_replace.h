#pragma once

// Small files rewritten often for another program to read (the status file
// a dashboard reads, the lifecycle file a game client reads): the new text
// goes to a temporary sibling that is renamed over the file, so a reader
// sees the old text or the new, never a torn one.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tf {

// Writes `text` to `temporary`, made anew: whatever was left there goes
// first, since a pipe would hold the writer until something reads it and a
// link would take the bytes elsewhere. Then renames it over `path`. Not
// flushed to disk: the last version is all that counts. False with `error`
// set on a failure, the temporary removed.
bool replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                  std::string_view text, std::error_code& error);

}  // namespace tf
