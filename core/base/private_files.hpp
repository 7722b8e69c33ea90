#pragma once
// Files and folders private to the user who runs the program: folders 0700,
// files 0600, whatever the process's umask. Everything the program writes
// in its data directory goes through these (the store, its write-ahead log
// and shared memory, pictures, keys), since the store holds every PIN hash.
//
// Nothing here follows a symbolic link at the last step of a path when it
// changes a mode, and nothing changes the mode of a file or folder that
// another user owns.
//
// Thread-safety: plain functions.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vellix {

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `dir` and every missing parent, each 0700. When `dir` exists
// already, is the user's own and is open to others (any group or other
// bit), it is tightened to 0700 and an info line is logged under
// `log_target`; a folder of another user is left as it is. Existing parents
// are never changed. Throws std::system_error (with the operating system's
// reason) when `dir` cannot be made or is not a folder.
void make_private_dir(const std::filesystem::path& dir, std::string_view log_target);

// The same without throwing: the error, or a value-initialised one.
std::error_code make_private_dir(const std::filesystem::path& dir, std::string_view log_target,
                                 std::nothrow_t) noexcept;

// open(2) with O_CREAT in `flags` and O_CLOEXEC|O_NOFOLLOW added; a file it
// creates is 0600 whatever the umask. Gives the descriptor, or -1 with errno
// set as open(2) does.
int open_private_file(const std::filesystem::path& file, int flags) noexcept;

// When `file` exists, is a regular file of the user's own and allows more
// than 0600, its mode becomes 0600. A missing file is no error. Gives
// whether the mode was changed; throws nothing (a file that cannot be
// looked at is left as it is).
bool tighten_private_file(const std::filesystem::path& file) noexcept;

}  // namespace vellix
