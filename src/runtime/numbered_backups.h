#pragma once

// The numbered backups of a file that rotates (file.1 .. file.<count>):
// the log file's and the anticheat report's.

#include <filesystem>
#include <string>

namespace tf {

// Moves file -> file.1 -> ... -> file.<count>, the oldest replaced, but
// only what is the rotation's own: a regular file, onto none or another
// regular file. A folder, link or device an operator put at a backup's
// name stays where it is; the backup before it is replaced in its turn.
// A link at the file's own name is the operator's too: what it points at
// is written through it and never rotated. False when the file itself was
// not moved (it is a link, file.1 is not the rotation's to replace, or the
// rename failed): the caller goes on into the file, and
// `why_not`, when given, says why in a few words naming what is in the way.
bool rotate_numbered_backups(const std::filesystem::path& file, int count, std::string* why_not = nullptr);

}  // namespace tf
