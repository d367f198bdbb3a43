// Files to be added, looked at and opened by descriptor.
//
// A name met while adding is never looked up as a whole path: its parent
// directory is walked to one component at a time (commands/output_path.h),
// links followed only in the part of the name the user typed (an operand),
// never in a directory found while walking below it. The last component is
// then looked at (fstatat, as lstat), read as a link (readlinkat) or opened
// (openat with O_NOFOLLOW) relative to that parent, and an opened file must
// be the one looked at: the same device, inode and type. So a link, or
// another file, put in the way between two looks is never read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "commands/output_path.h"
#include "common/result.h"

namespace kiv {

// One file to add: where it stands and what it was when looked at. The
// parent's descriptor is shared by the siblings looked at from it, and
// stays open while any of them is kept.
struct SourceFile {
    std::shared_ptr<const Descriptor> parent; // the directory that holds it
    std::string leaf;                         // its last component; empty for the base directory
    struct stat status;                       // as lstat gives it
    // The look followed a link at the last component (a typed name ending
    // in '/' names the directory the link leads to).
    bool followed = false;
    int parent_fd() const { return parent->get(); }
};

// Walks to the parents of the files of one adding walk, keeping the last
// parent open for its siblings (and sharing it with them).
class SourceWalker {
  public:
    // Looks at `name`, of which the first `typed` bytes are what the user
    // typed. Nothing, with the reason (ELOOP for a link in the way), when it
    // cannot be looked at.
    SystemResult<std::optional<SourceFile>> look(const std::string& name, std::size_t typed);

  private:
    std::string cached_path_; // the directory part of the last name looked at
    std::size_t cached_typed_ = 0;
    std::shared_ptr<const Descriptor> cached_;
};

// The target of the link `file`; nothing, with the reason, when it cannot be
// read (EINVAL when it is no link any more). `limit` bytes at most are read; a
// longer target comes back `limit` bytes long.
SystemResult<std::optional<std::string>> read_source_link(const SourceFile& file,
                                                          std::size_t limit);

// Opens the directory `file` to list it, as it was looked at (a link at its
// last component followed only when the look followed it); its members are
// then looked at from this descriptor. Invalid, with the reason, when it
// cannot be opened.
SystemResult<Descriptor> open_source_directory(const SourceFile& file);

enum class SourceOpen { opened, changed, failed };

struct OpenedSource {
    SourceOpen result = SourceOpen::failed;
    Descriptor fd;         // opened for reading, when `result` is opened
    struct stat status {}; // fstat of `fd`
    int error_number = 0;  // why it failed
};

// Opens the regular file `file` for reading without following a link and
// without waiting on a FIFO: `changed` when what stands there now is not
// the file looked at (another file, a link, another type).
OpenedSource open_source(const SourceFile& file);

// True when `now` is the file read then (`as_read`), unchanged since: the
// same device and inode, size, modification and status-change time. A file
// rewritten in place with its size kept and its modification time put back
// still shows a new status-change time.
bool unchanged_since_read(const struct stat& as_read, const struct stat& now);

} // namespace kiv
