/*
 * Turns names met while adding into descriptors and status records without resolving a whole path
 * at once. `look` finds the parent directory, records the leaf's status and keeps that parent for
 * later siblings. The resulting `SourceFile` is then passed to the link, directory or file opener,
 * which works relative to the same parent descriptor. `open_source` compares what it opened with
 * the recorded status, and `unchanged_since_read` compares two status records field by field.
 */
#include "commands/source_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kiv {

namespace {

// The directory part of `name` (its last '/' included), "" when none.
std::string directory_part(const std::string& name) {
    // Keeping the slash lets the leaf start at `directory.size()`: "a/b/c" gives "a/b/" and leaf
    // "c", while "c" gives "" and leaf "c".
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// Whether `name`, with its directory part `directory`, names something in
// that directory (rather than the directory itself, as "dir/" or "dir/." do).
bool has_leaf_below(const std::string& name, const std::string& directory) {
    const std::string leaf = name.substr(directory.size());
    return !leaf.empty() && leaf != ".";
}

} // namespace

SystemResult<std::optional<SourceFile>> SourceWalker::look(const std::string& name,
                                                           std::size_t typed) {
    // `typed` is part of the cache key because it decides which components may be links; the same
    // path with another typed length must be walked again.
    const std::string directory = directory_part(name);
    // A sibling of the last name: the same directory, reached the same way.
    if (cached_ && directory == cached_path_ && typed == cached_typed_ &&
        has_leaf_below(name, directory)) {
        SourceFile file{cached_, name.substr(directory.size()), {}};
        if (fstatat(file.parent_fd(), file.leaf.c_str(), &file.status, AT_SYMLINK_NOFOLLOW) != 0)
            return {std::nullopt, errno};
        return {std::move(file), 0};
    }
    OutputParent parent = find_output_parent(name, typed);
    switch (parent.state) {
    case OutputParent::State::found:
        break;
    case OutputParent::State::link:
        return {std::nullopt, ELOOP};
    case OutputParent::State::missing:
        return {std::nullopt, ENOENT};
    case OutputParent::State::not_directory:
        return {std::nullopt, ENOTDIR};
    case OutputParent::State::failed:
        return {std::nullopt, parent.error_number};
    }
    // Held by a shared pointer, so replacing the cache later doesn't close the directory under
    // files already returned.
    SourceFile file{std::make_shared<const Descriptor>(std::move(parent.directory)),
                    std::move(parent.leaf),
                    {}};
    // A typed name ending in '/' names the directory a link leads to, as
    // with lstat.
    const bool follow = !name.empty() && name.back() == '/' && typed >= name.size();
    // An empty leaf stands for the parent descriptor itself, so there is no name to look up.
    const int looked = file.leaf.empty() ? fstat(file.parent_fd(), &file.status)
                                         : fstatat(file.parent_fd(), file.leaf.c_str(),
                                                   &file.status, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (looked != 0) return {std::nullopt, errno};
    file.followed = follow && !file.leaf.empty();
    // For "dir/" the parent found is the one holding "dir", not "dir" itself; caching it under
    // "dir/" would make a later "dir/x" look in the wrong directory.
    if (!file.leaf.empty() && has_leaf_below(name, directory)) {
        cached_ = file.parent;
        cached_path_ = directory;
        cached_typed_ = typed;
    }
    return {std::move(file), 0};
}

SystemResult<std::optional<std::string>> read_source_link(const SourceFile& file,
                                                          std::size_t limit) {
    // The extra byte keeps the buffer non-empty when `limit` is 0, as readlinkat rejects a zero
    // size. With limit 4, a target "abcdef" is read as "abcde" and returned as "abcd".
    std::vector<char> target(limit + 1);
    const ssize_t length =
        readlinkat(file.parent_fd(), file.leaf.c_str(), target.data(), target.size());
    if (length < 0) return {std::nullopt, errno};
    // readlinkat writes no terminating null, so the string is built from the returned length.
    return {std::string(target.data(), std::min(static_cast<std::size_t>(length), limit)), 0};
}

SystemResult<Descriptor> open_source_directory(const SourceFile& file) {
    // Unless the look itself followed a link, O_NOFOLLOW makes the open fail if a link has since
    // taken the name.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (file.followed ? 0 : O_NOFOLLOW);
    Descriptor directory(
        openat(file.parent_fd(), file.leaf.empty() ? "." : file.leaf.c_str(), flags));
    if (!directory.valid()) return {Descriptor(), errno};
    return {std::move(directory), 0};
}

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool unchanged_since_read(const struct stat& as_read, const struct stat& now) {
    return as_read.st_dev == now.st_dev && as_read.st_ino == now.st_ino &&
           as_read.st_size == now.st_size && same_time(as_read.st_mtim, now.st_mtim) &&
           same_time(as_read.st_ctim, now.st_ctim);
}

OpenedSource open_source(const SourceFile& file) {
    // `result` starts as `failed`, so the fstat error path below needs to set only the error
    // number.
    OpenedSource opened;
    opened.fd = Descriptor(file.leaf.empty()
                               ? openat(file.parent_fd(), ".", O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                               : openat(file.parent_fd(), file.leaf.c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.fd.valid()) {
        opened.error_number = errno;
        // A link stands where the file was: something else took its name.
        opened.result = errno == ELOOP ? SourceOpen::changed : SourceOpen::failed;
        return opened;
    }
    if (fstat(opened.fd.get(), &opened.status) != 0) {
        opened.error_number = errno;
        return opened;
    }
    // Only the type bits of the mode are compared, so a permission change between look and open
    // still counts as the same file.
    if (opened.status.st_dev != file.status.st_dev || opened.status.st_ino != file.status.st_ino ||
        (opened.status.st_mode & S_IFMT) != (file.status.st_mode & S_IFMT)) {
        opened.result = SourceOpen::changed;
        return opened;
    }
    // The file is what was looked at; reads may block as usual now.
    const int flags = fcntl(opened.fd.get(), F_GETFL);
    // If the flags can't be read, the descriptor stays non-blocking and the open still succeeds.
    if (flags >= 0) fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    opened.result = SourceOpen::opened;
    return opened;
}

} // namespace kiv
