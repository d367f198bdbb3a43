/*
 * Walks output paths one component at a time, each directory opened relative to the descriptor of
 * the one above, so that a level already passed cannot be swapped underneath the walk. The offset
 * name_start splits a path: components ending at or before it were named by the user and may be
 * links, while later ones may not. find_output_parent only looks, and records how far it came and
 * what stopped it; make_output_directories takes the same walk and creates the missing tail. Both
 * split, open and judge components with the same helpers. The remaining functions prepare stored
 * names, test paths and report refusals.
 */
#include "commands/output_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/messages.h"

namespace kiv {

namespace {

#ifdef O_PATH
// The descriptors serve only as bases for the calls ending in "at", and O_PATH asks for no read
// permission on the directory itself.
constexpr int WALK_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
// Without O_PATH, a directory that can be searched but not read fails to open here.
constexpr int WALK_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A half-open byte range into the path. Offsets are kept instead of strings so that an end can be
// compared with name_start and used to cut a prefix.
struct Component {
    std::size_t begin;
    std::size_t end;
};

// The components of `path`, without empty and "." ones.
std::vector<Component> components_of(const std::string& path) {
    std::vector<Component> components;
    std::size_t start = 0;
    // A trailing '/' gives one empty last piece, which is dropped. "a//./b/" yields {0,1} and
    // {5,6}; ".." is kept as a component.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::size_t length = end - start;
        if (length > 0 && !(length == 1 && path[start] == '.'))
            components.push_back(Component{start, end});
        start = end + 1;
    }
    return components;
}

std::string name_of(const std::string& path, const Component& component) {
    return path.substr(component.begin, component.end - component.begin);
}

Descriptor open_base(const std::string& path) {
    // An empty path counts as relative. Only the first character matters, since components_of
    // drops the slashes themselves.
    return Descriptor(open(!path.empty() && path[0] == '/' ? "/" : ".", WALK_FLAGS));
}

// Opens one directory below `directory`; links are followed only in the
// part of the path the user named.
Descriptor open_component(int directory, const std::string& name, bool trusted) {
    // O_DIRECTORY together with O_NOFOLLOW makes a link fail to open, even one that leads to a
    // directory. Callers read errno right after.
    return Descriptor(openat(directory, name.c_str(), WALK_FLAGS | (trusted ? 0 : O_NOFOLLOW)));
}

enum class Obstacle { missing, link, not_directory, failed };

// Why `name` in `directory` could not be opened as a directory.
Obstacle classify(int directory, const std::string& name, bool trusted, int error_number) {
    // ENOENT settles the matter without another look. For the other errors the file itself is
    // examined, because the error number for a refused link can differ with the flags and the
    // system.
    if (error_number == ENOENT) return Obstacle::missing;
    struct stat status;
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return Obstacle::failed;
    if (S_ISLNK(status.st_mode) && !trusted) return Obstacle::link;
    // The status is that of the name itself, so a link in the user's part that could not be opened
    // also ends here as not_directory.
    if (!S_ISDIR(status.st_mode)) return Obstacle::not_directory;
    return Obstacle::failed;
}

} // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number. Otherwise
    // the old descriptor is closed and the source left at -1, so one object alone closes each
    // descriptor.
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) close(fd_);
}

OutputParent find_output_parent(const std::string& path, std::size_t name_start) {
    OutputParent parent;
    parent.directory = open_base(path);
    if (!parent.directory.valid()) {
        parent.error_number = errno;
        return parent;
    }
    const std::vector<Component> components = components_of(path);
    // Paths such as "", "." or "/" name the base itself: it is the parent, no leaf is assigned,
    // and leaf_begin is the end of the path.
    if (components.empty()) {
        parent.state = OutputParent::State::found;
        parent.leaf_begin = path.size();
        return parent;
    }
    const Component last = components.back();
    parent.leaf = name_of(path, last);
    parent.leaf_begin = last.begin;
    // The last component is the leaf and is not opened, so its own kind is left for the caller to
    // judge.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string name = name_of(path, components[i]);
        // For "out/a/b" with name_start 4, "out" ends at 3 and may be a link, while "a" ends at 5
        // and may not.
        const bool trusted = components[i].end <= name_start;
        Descriptor next = open_component(parent.directory.get(), name, trusted);
        if (!next.valid()) {
            // Saved before classify, whose fstatat can overwrite errno.
            parent.error_number = errno;
            // If "a" is missing in "out/a/b", blocked is 5, reached is 3, and the directory stays
            // open on "out".
            parent.blocked = components[i].end;
            switch (classify(parent.directory.get(), name, trusted, parent.error_number)) {
            case Obstacle::missing:
                parent.state = OutputParent::State::missing;
                break;
            case Obstacle::link:
                parent.state = OutputParent::State::link;
                break;
            case Obstacle::not_directory:
                parent.state = OutputParent::State::not_directory;
                break;
            case Obstacle::failed:
                parent.state = OutputParent::State::failed;
                break;
            }
            return parent;
        }
        // The assignment closes the level above, which is no longer needed once the next one is
        // open.
        parent.directory = std::move(next);
        parent.reached = components[i].end;
    }
    parent.state = OutputParent::State::found;
    return parent;
}

// Returns a descriptor for the deepest directory up to `end`, or for the base when no component is
// left. On failure the reason has already been reported, and directories made before it stay.
SystemResult<Descriptor> make_output_directories(const std::string& path, std::size_t name_start,
                                                 std::size_t end, bool verbose) {
    Descriptor directory = open_base(path);
    if (!directory.valid()) {
        const int reason = errno;
        message("Cannot make directory", path.c_str(), reason);
        return {std::move(directory), reason};
    }
    // Components that reach past `end` are dropped whole. For "out/a/b" and end 5, "out" and "a"
    // remain.
    std::vector<Component> components = components_of(path);
    while (!components.empty() && components.back().end > end) components.pop_back();

    std::size_t first_missing = 0;
    for (; first_missing < components.size(); ++first_missing) {
        const Component& component = components[first_missing];
        const std::string name = name_of(path, component);
        const bool trusted = component.end <= name_start;
        Descriptor next = open_component(directory.get(), name, trusted);
        if (next.valid()) {
            directory = std::move(next);
            continue;
        }
        const int error_number = errno;
        const Obstacle obstacle = classify(directory.get(), name, trusted, error_number);
        // Here `directory` is the deepest existing level, and first_missing is the index of the
        // first one to create inside it.
        if (obstacle == Obstacle::missing) break;
        const std::string prefix = path.substr(0, component.end);
        if (obstacle == Obstacle::failed) {
            message("Cannot make directory", prefix.c_str(), error_number);
        } else {
            error("Not a directory", prefix.c_str(), 0);
        }
        return {Descriptor(), error_number};
    }

    // Reported deepest first, as each level finds its parent missing.
    if (verbose)
        for (std::size_t i = components.size(); i > first_missing; --i)
            std::printf("Making directory \"%s\".\n",
                        shown_name(stdout, path.substr(0, components[i - 1].end)).c_str());

    for (std::size_t i = first_missing; i < components.size(); ++i) {
        const std::string name = name_of(path, components[i]);
        const bool trusted = components[i].end <= name_start;
        // EEXIST is accepted because another process may have made the name since the walk above;
        // the open that follows decides whether it is a directory. The mode 0777 is narrowed by
        // the umask.
        if (mkdirat(directory.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            const int reason = errno;
            if (i == 0 && path[0] != '/') {
                // The first level of a relative path has no parent to make.
                message("Why?", "ROOT", 0);
            } else {
                message("Cannot make directory", path.substr(0, components[i].end).c_str(), reason);
            }
            return {Descriptor(), reason};
        }
        // Opened under the same link rule as in the first walk, so a link put in place of a new
        // directory in the stored part is not followed.
        Descriptor next = open_component(directory.get(), name, trusted);
        if (!next.valid()) {
            // Something other than a directory took the new name.
            const int reason = errno;
            error("Not a directory", path.substr(0, components[i].end).c_str(), 0);
            return {Descriptor(), reason};
        }
        directory = std::move(next);
    }
    return {std::move(directory), 0};
}

std::string relative_name(const EntryHeader& header, bool ignore_directory) {
    const char* name = header.name;
    if (ignore_directory) {
        // Keeps what follows the last '/', which is an empty string for a name that ends in one.
        if (const char* slash = std::strrchr(name, '/')) return std::string(slash + 1);
        return std::string(name);
    }
    if (name[0] == '/') {
        ++name;
        if (header.os_id == 'X' || header.os_id == 'K') {
            // The first component names a device: "/h0/dir/f" is "dir/f".
            const char* slash = std::strchr(name, '/');
            // With nothing after the device, as in "/h0" or "/h0/", the name becomes ".", which
            // components_of drops, so it adds no level to a path.
            if (slash == nullptr || slash[1] == '\0') return std::string(".");
            name = slash + 1;
        }
    }
    while (*name == '/') ++name;
    // Every leading '/' is gone by now, so "//etc/x" gives "etc/x". Components of ".." are kept;
    // has_dotdot_component tests for those.
    return std::string(name);
}

bool has_dotdot_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Only a whole component counts: "a/../b" matches, "a..b" and "..." do not.
        if (end - start == 2 && path.compare(start, 2, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

void report_dotdot_in_path(const std::string& shown) {
    error("Refused (\"..\" in path) :", shown.c_str(), 0);
}

// True when no component ends after name_start, which includes a path without components. With
// name_start 4, "out/" qualifies and "out/a" does not.
bool is_base_directory(const std::string& path, std::size_t name_start) {
    for (const Component& component : components_of(path))
        if (component.end > name_start) return false;
    return true;
}

void report_link_in_path(const std::string& shown) {
    error("Refused (symbolic link in path) :", shown.c_str(), 0);
}

} // namespace kiv
