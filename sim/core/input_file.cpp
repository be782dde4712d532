/*
 * Reads a file the user supplies into a string without trusting its kind or size. The path is
 * examined with stat or lstat before it is opened. It is then opened non-blocking and checked
 * again with fstat on the descriptor, in case the path changed in between. The read loop never
 * holds more than the limit plus one byte, which is how growth past the limit is caught.
 * IdentityOf takes the stat fields that caches compare, without reading the file.
 */
#include "sim/core/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
namespace {

// Only lstat reports a link itself, so "a symbolic link" appears only when follow_symlink is
// false.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::string NotRegular(const std::string& path, const InputFileRules& rules, mode_t mode) {
  return path + ": " + KindOf(mode) + ", not a regular file (the " + rules.what +
         " must be one)";
}

// Whole kibibytes read better, so a limit of 65536 prints as "64 KiB" and a limit of 1000 as "1000
// bytes".
std::string TooLarge(const std::string& path, const InputFileRules& rules) {
  const std::string limit = rules.limit % 1024 == 0
                                ? std::to_string(rules.limit / 1024) + " KiB"
                                : std::to_string(rules.limit) + " bytes";
  return path + ": the " + rules.what + " is larger than " + limit;
}

}  // namespace

std::string ReadInputFile(const std::string& path, const InputFileRules& rules) {
  // The kind first, without opening: opening a FIFO would wait for a writer.
  struct stat info {};
  // With follow_symlink false, lstat sees a link at the path as a link, and the S_ISREG check
  // below then refuses it.
  const int found = rules.follow_symlink ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
  if (found != 0) throw InputFileError(path + ": cannot read the " + rules.what + ": " + strerror(errno));
  if (!S_ISREG(info.st_mode)) throw InputFileError(NotRegular(path, rules, info.st_mode));
  if (static_cast<uint64_t>(info.st_size) > rules.limit) throw InputFileError(TooLarge(path, rules));

  // Non-blocking, and the kind checked again on what was opened: the path may have changed since.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // O_NOFOLLOW makes open fail if the path became a link after the lstat above.
  if (!rules.follow_symlink) flags |= O_NOFOLLOW;
  const int fd = open(path.c_str(), flags);
  if (fd < 0) throw InputFileError(path + ": cannot read the " + rules.what + ": " + strerror(errno));
  std::string bytes;
  // Every throw inside this block closes the descriptor before the exception leaves.
  try {
    if (fstat(fd, &info) != 0) {
      throw InputFileError(path + ": cannot read the " + rules.what + ": " + strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) throw InputFileError(NotRegular(path, rules, info.st_mode));
    if (static_cast<uint64_t>(info.st_size) > rules.limit) throw InputFileError(TooLarge(path, rules));
    // At most the limit and one byte: a file that grew past the limit is seen to, not read whole.
    bytes.resize(static_cast<size_t>(info.st_size) + 1);
    size_t done = 0;
    for (;;) {
      // The buffer is full. Past the limit, the file is refused; otherwise the buffer grows to
      // min(limit + 1, 2 * done + 4096). For a file that stat sized at 0, the one-byte buffer
      // fills and then grows to 4098 bytes, or to limit + 1 if that is smaller.
      if (done == bytes.size()) {
        if (done > rules.limit) throw InputFileError(TooLarge(path, rules));
        bytes.resize(static_cast<size_t>(std::min<uint64_t>(rules.limit + 1, 2 * done + 4096)));
      }
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      // A read interrupted by a signal is retried, not reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        throw InputFileError(path + ": cannot read the " + rules.what + ": " + strerror(errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    // Only the one byte past the limit can bring done to limit + 1, so this catches a file that
    // ended right after growing.
    if (done > rules.limit) throw InputFileError(TooLarge(path, rules));
    bytes.resize(done);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return bytes;
}

// stat follows links, so the identity is that of the target. A missing file gives the default
// identity with exists false. The modification time is seconds times 10^9 plus nanoseconds.
FileIdentity IdentityOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          static_cast<uint64_t>(info.st_size),
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, true};
}

}  // namespace sim
