#pragma once

// Unpacking a verified server package into update/staging/server-<version>/
// beside its staged.json marker. Nothing of the installation is replaced.

#include <cstdint>
#include <filesystem>

#include "update/update_manifest.h"

namespace tf {

// The most an archive may declare in all its members together: several
// times any server release, and far below what would fill an operator's disk.
inline constexpr std::uint64_t UPDATE_STAGED_BYTES_LIMIT = 2ull << 30;

// The package root inside the staged payload; throws UpdateError and then
// leaves no work folder and no final folder changed.
std::filesystem::path stage_update(const std::filesystem::path& root, const ServerRelease& release,
                                   const std::filesystem::path& archive);

}  // namespace tf
