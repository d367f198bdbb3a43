// Output paths walked from a directory descriptor, one component at a time.
//
// Every directory of an output path is opened with openat relative to the
// one above it; components that come from an entry's name are opened with
// O_NOFOLLOW, so a symbolic link standing there (or swapped in at any
// moment) is refused instead of followed. Components of the extraction
// directory the user named (before `name_start`) may be links. The last
// component is then handled relative to its parent's descriptor (unlinkat,
// openat with O_CREAT | O_EXCL | O_NOFOLLOW, symlinkat, mkdirat), so no name
// is looked up twice and a concurrent rename cannot redirect a write.
// Empty and "." components are passed over: "out//sub/" is "out/sub".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/result.h"
#include "format/header.h"

namespace kiv {

// An owned file descriptor, closed when it goes.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor to a caller that closes it.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// The directory that holds an output path's last component.
struct OutputParent {
    enum class State {
        found,         // every directory exists; `directory` is the parent
        missing,       // a directory does not exist; `directory` is the deepest that does
        not_directory, // something that is not a directory stands in the way
        link,          // a symbolic link stands where an entry's name has a directory
        failed,        // a directory cannot be opened (`error_number`)
    };
    State state = State::failed;
    Descriptor directory;
    std::string leaf;           // the last component; empty when the path is the base itself
    std::size_t leaf_begin = 0; // offset of the last component in the path
    std::size_t reached = 0;    // offset in the path just past the last directory opened
    std::size_t blocked = 0;    // offset in the path just past the component that stopped the walk
    int error_number = 0;
};

// Walks to the parent of `path` without making anything and without
// reporting. `name_start` is where the entry's own name begins.
OutputParent find_output_parent(const std::string& path, std::size_t name_start);

// Walks the directories of `path` that end at or before offset `end` (the
// path's directory part, or the whole path for a directory entry), making
// missing ones, with the reports and their order of extraction: "Making
// directory" (verbose, deepest first), "Not a directory" (also for a link
// where a directory of an entry's name should be: callers refuse links in
// the way first), "Cannot make directory", "Why? ROOT". Returns the
// directory reached, or an invalid descriptor once a report has been made,
// with the reason of the call that failed.
SystemResult<Descriptor> make_output_directories(const std::string& path, std::size_t name_start,
                                                 std::size_t end, bool verbose);

// The entry's name made relative, as extraction and `u` without operands
// map it to a path: with option i only the part after the last '/';
// otherwise without a leading '/' (and, for the 'X' and 'K' systems, the
// device component after it, a name ending there becoming "."), and without
// any '/' still at its start.
std::string relative_name(const EntryHeader& header, bool ignore_directory);
// True when one of the '/'-separated components of `path` is "..": such a
// name is refused with report_dotdot_in_path.
bool has_dotdot_component(std::string_view path);
void report_dotdot_in_path(const std::string& shown);

// True when `path` names the base directory itself (".", "", the extraction
// directory) rather than anything within it.
bool is_base_directory(const std::string& path, std::size_t name_start);

// Reports a link found in the way by find_output_parent.
void report_link_in_path(const std::string& shown);

} // namespace kiv
