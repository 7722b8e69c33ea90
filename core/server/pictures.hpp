#pragma once
// The question pictures of the pictures folder, as the local server serves
// them under /assets/{name}.
//
// Only a single plain file name is served ([A-Za-z0-9._-]+, not "." or
// ".."); the file is opened relative to the folder without following a
// symbolic link and must be a regular file. Whatever else is asked for is
// simply not found, so no request can reach outside the folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellix::server {

// Pictures larger than this are not served (pack download writes far
// smaller ones); it bounds what one request can make the server hold.
inline constexpr std::size_t kMaxPictureBytes = 32u << 20;

// Whether `name` is one plain file name: one or more of A-Z, a-z, 0-9, ".",
// "_" and "-", and neither "." nor "..".
bool is_plain_picture_name(std::string_view name);

// The bytes of the regular file `name` in `dir`, or none when the name is
// not plain, the folder or file is missing, the file is a symbolic link or
// not a regular file, is larger than kMaxPictureBytes, or cannot be read.
// Blocks on the file system: call it on the blocking pool.
std::optional<std::string> read_picture(const std::filesystem::path& dir, std::string_view name);

}  // namespace vellix::server
