// Reading a file the user hands in (a scenario, an image, a linker map, a Setup record, a stored
// variable) with bounds: its kind and size are checked before any byte is read, and no more than
// the limit and one byte are ever read, so a device, a FIFO or a sparse giant neither hangs the
// run nor fills its memory.
#ifndef BOARD_SIM_CORE_INPUT_FILE_H_
#define BOARD_SIM_CORE_INPUT_FILE_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sim {

// Refused or unreadable input; the message starts with the path.
class InputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InputFileRules {
  uint64_t limit;             // the largest size accepted, in bytes
  const char* what = "file";  // named in messages ("the scenario file is larger than ...")
  bool follow_symlink = true;  // false: a symbolic link at the path itself is refused
};

// The whole of a regular file of at most rules.limit bytes. Throws InputFileError for a path that
// is missing, not a regular file (a directory, device, FIFO or socket, also behind a symbolic
// link), larger than the limit (from its size, before reading), or that grows past it while read.
std::string ReadInputFile(const std::string& path, const InputFileRules& rules);

// What tells one version of a file from another without reading it: device, inode, size and
// modification time (nanoseconds). Caches of what was read from a file compare it before reuse.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  bool exists = false;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const std::string& path);

}  // namespace sim

#endif  // BOARD_SIM_CORE_INPUT_FILE_H_
