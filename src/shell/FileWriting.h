// Whole-file reads, replacing writes and folder creation for the files the service keeps.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vlpt {

// Writes `data` to a new file beside `path` with `mode` and renames it over `path`, so a reader
// sees either the old or the new contents, never a part. Any thread.
// Throws std::system_error whose text names the file.
void WriteFileReplacing(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode);

// The whole contents of `path`, which must not be larger than `maxSize` (device files that never
// end are refused this way). Throws std::system_error whose text names the file.
std::string ReadWholeFile(const std::filesystem::path& path, std::size_t maxSize = 16 * 1024 * 1024);

// Creates `folder` and its missing parents; each folder it creates gets `mode`.
// Throws std::filesystem::filesystem_error.
void CreateFolders(const std::filesystem::path& folder, std::filesystem::perms mode);

// CreateFolders with mode 0700.
void CreatePrivateFolders(const std::filesystem::path& folder);

} // namespace vlpt
