#pragma once
// Whole-file replacement that a crash cannot tear.
#include <filesystem>
#include <string_view>

namespace dm::arm::terraform::detail {

/// Writes `content` to a temporary file beside `path`, syncs it, renames it over `path` and syncs the
/// folder. Creates missing parent folders. Throws std::runtime_error naming the file on any failure;
/// the temporary file is removed then and `path` keeps its old content.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace dm::arm::terraform::detail
