/*
 * Checks a requested picture name, opens that file relative to the pictures folder and returns it
 * as a BodyFile holding the open descriptor and its current size; set_picture_type chooses the
 * answer's content type by extension. The Fd guard closes both descriptors on every early return,
 * and only the picture's descriptor is released into the BodyFile.
 */
#include "server/pictures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "server/learner_assets.hpp"

namespace vellix::server {

namespace {

// Closes a descriptor when it goes out of scope, unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Hands the descriptor out and leaves -1 behind, so the destructor no longer closes it.
  int release() { return std::exchange(fd, -1); }
};

bool plain_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

void set_picture_type(Response& res, std::string_view name) {
  const std::string_view type = content_type_for(name);
  // Only image types are sent as themselves; a name like "page.html" gets octet-stream plus
  // attachment.
  if (type.starts_with("image/")) {
    res.set_header("Content-Type", std::string(type));
    return;
  }
  res.set_header("Content-Type", "application/octet-stream");
  res.set_header("Content-Disposition", "attachment");
}

bool is_plain_picture_name(std::string_view name) {
  // "." and ".." consist of plain characters, so they are refused here; since "/" is never plain,
  // no name can name another directory.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (!plain_char(c)) return false;
  return true;
}

std::shared_ptr<const BodyFile> open_picture(const std::filesystem::path& dir, std::string_view name) {
  if (!is_plain_picture_name(name)) return nullptr;
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd < 0) return nullptr;
  std::string file(name);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Fd fd(::openat(dfd.fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.fd < 0) return nullptr;
  struct stat st {};
  // S_ISREG refuses a FIFO, directory or device that the non-blocking open let through.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return nullptr;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return std::make_shared<const BodyFile>(fd.release(), size);
}

}  // namespace vellix::server
