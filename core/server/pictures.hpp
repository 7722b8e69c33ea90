#pragma once
// The question pictures of the pictures folder, as the local server serves
// them under /assets/{name}.
//
// Only a single plain file name is served ([A-Za-z0-9._-]+, not "." or
// ".."); the file is opened relative to the folder without following a
// symbolic link and must be a regular file. Whatever else is asked for is
// simply not found, so no request can reach outside the folder.
//
// A picture is not read here: the connection streams the open file in
// chunks (local_server.cpp), so a picture of any size costs a download one
// chunk of memory, and an answer to HEAD reads none of it.
//
// Pictures come from outside (pack downloads), so they are served inert:
// every /assets answer carries kPicturePolicy, and a file whose extension
// is not an image type is sent as a download, never as a page.

#include <filesystem>
#include <memory>
#include <string_view>

#include "server/http_message.hpp"

namespace vellix::server {

// The Content-Security-Policy of every /assets answer: a picture opened as
// a page of its own is a sandboxed document that runs no script and loads
// nothing but this server's images and its own inline style.
inline constexpr std::string_view kPicturePolicy =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

// Sets the Content-Type of the picture `name` on `res`: its image type by
// extension (image/png, image/svg+xml, ...); for any other extension, or
// none, "application/octet-stream" and "Content-Disposition: attachment".
void set_picture_type(Response& res, std::string_view name);

// Whether `name` is one plain file name: one or more of A-Z, a-z, 0-9, ".",
// "_" and "-", and neither "." nor "..".
bool is_plain_picture_name(std::string_view name);

// The regular file `name` in `dir`, open for reading with its size as it is
// now, or null when the name is not plain, the folder or file is missing,
// the file is a symbolic link or not a regular file, or cannot be opened.
// Blocks on the file system: call it on the blocking pool.
std::shared_ptr<const BodyFile> open_picture(const std::filesystem::path& dir, std::string_view name);

}  // namespace vellix::server
