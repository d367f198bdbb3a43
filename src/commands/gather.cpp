#include "commands/gather.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/output_path.h"
#include "common/messages.h"
#include "common/patmatch.h"

namespace kiv {

namespace {

// The identity of a file that directory listings must leave out.
struct FileIdentity {
    bool exists;
    dev_t device;
    ino_t inode;
};

FileIdentity identify(const char* path) {
    struct stat status;
    if (path == nullptr || lstat(path, &status) != 0) return {false, 0, 0};
    return {true, status.st_dev, status.st_ino};
}

bool same_file(const FileIdentity& identity, const struct stat& status) {
    return identity.exists && identity.device == status.st_dev && identity.inode == status.st_ino;
}

struct DirectoryCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

namespace {

// What cleaning makes of a name of this status.
NameKind kind_of(const struct stat& status) {
    if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) return NameKind::file;
    if (S_ISDIR(status.st_mode)) return NameKind::directory;
    return NameKind::removed;
}

// Keeps of `gathered` the names not marked removed and not covered by an
// earlier kept name, their statuses (when it has them) beside them.
void keep_marked(GatheredNames& gathered, std::span<NameKind> marks) {
    std::vector<std::string>& names = gathered.names;
    std::vector<struct stat>& statuses = gathered.statuses;
    const bool with_statuses = !statuses.empty();
    drop_repeated_names(names, marks);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (marks[i] == NameKind::removed) continue;
        if (kept != i) {
            names[kept] = std::move(names[i]);
            if (with_statuses) statuses[kept] = statuses[i];
        }
        ++kept;
    }
    names.resize(kept);
    if (with_statuses) statuses.resize(kept);
}

// The listing of the directory `owned` (a descriptor that the listing
// takes over and closes).
SystemResult<std::optional<GatheredNames>> list_owned(Descriptor owned, std::string_view directory,
                                                      const LeftOut& left_out, bool fold,
                                                      bool report) {
    std::string path(directory);
    if (!path.empty() && path.back() != '/') path += '/';
    const std::size_t prefix_length = path.size();

    const std::unique_ptr<DIR, DirectoryCloser> dir(fdopendir(owned.get()));
    if (dir == nullptr) return {std::nullopt, errno};
    owned.release(); // closed with the listing
    const int fd = dirfd(dir.get());

    const FileIdentity temporary{left_out.temporary, left_out.temporary_device,
                                 left_out.temporary_inode};
    const FileIdentity archive = identify(left_out.archive_name);

    // Each member is looked at here, once: its status goes with its name.
    std::vector<std::string> names;
    std::vector<struct stat> statuses;
    while (const dirent* entry = readdir(dir.get())) {
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        path.resize(prefix_length);
        path += entry->d_name;
        if (excluded_path(path, left_out.exclude)) continue;
        struct stat status;
        if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (status.st_ino == 0) continue;
        if (same_file(temporary, status) || same_file(archive, status)) continue;
        names.push_back(path);
        statuses.push_back(status);
    }

    // Sorted as sort_by_ascii sorts (stably), each status moved with its name.
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&names, fold](std::size_t a, std::size_t b) {
        return compare_by_ascii(names[a].c_str(), names[b].c_str(), fold) < 0;
    });
    GatheredNames listed;
    listed.names.reserve(names.size());
    listed.statuses.reserve(names.size());
    for (const std::size_t i : order) {
        listed.names.push_back(std::move(names[i]));
        listed.statuses.push_back(statuses[i]);
    }
    names = {};
    statuses = {};

    std::vector<NameKind> marks(listed.names.size());
    for (std::size_t i = 0; i < marks.size(); ++i) {
        marks[i] = kind_of(listed.statuses[i]);
        if (marks[i] == NameKind::removed) listed.unusable.push_back({listed.names[i], true});
    }
    keep_marked(listed, marks);
    if (report)
        for (const UnusableName& unusable : listed.unusable) report_unusable(unusable);
    return {std::move(listed), 0};
}

} // namespace

SystemResult<std::optional<GatheredNames>> list_directory(int directory_fd,
                                                          std::string_view directory,
                                                          const LeftOut& left_out, bool fold,
                                                          bool report) {
    // The caller's descriptor stays open: the listing reads through a copy,
    // from the start (the copy shares the position of the original).
    Descriptor copy(fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return {std::nullopt, errno};
    if (lseek(copy.get(), 0, SEEK_SET) != 0) return {std::nullopt, errno};
    return list_owned(std::move(copy), directory, left_out, fold, report);
}

SystemResult<std::optional<GatheredNames>>
find_files(const char* directory, const LeftOut& left_out, bool fold, bool report) {
    // Opened without following a link at its last component: a directory
    // swapped for a link since it was looked at is not listed.
    Descriptor fd(open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return {std::nullopt, errno};
    return list_owned(std::move(fd), directory, left_out, fold, report);
}

void report_unusable(const UnusableName& unusable) {
    std::fprintf(stderr,
                 unusable.looked_at ? "Kiv: Cannot archive \"%s\", ignored.\n"
                                    : "Kiv: Cannot access \"%s\", ignored.\n",
                 shown_name(stderr, unusable.name).c_str());
}

std::vector<std::string> drop_excluded(std::vector<std::string> names,
                                       std::span<const std::string> exclude) {
    if (exclude.empty()) return names;
    std::erase_if(names,
                  [exclude](const std::string& name) { return excluded_path(name, exclude); });
    return names;
}

GatheredNames cleaning_files(std::vector<std::string> names, bool report) {
    GatheredNames cleaned;
    if (names.empty()) return cleaned;

    std::vector<NameKind> marks(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        struct stat status;
        if (lstat(names[i].c_str(), &status) != 0) {
            marks[i] = NameKind::removed;
            cleaned.unusable.push_back({names[i], false});
            continue;
        }
        marks[i] = kind_of(status);
        if (marks[i] == NameKind::removed) cleaned.unusable.push_back({names[i], true});
    }
    if (report)
        for (const UnusableName& unusable : cleaned.unusable) report_unusable(unusable);
    cleaned.names = std::move(names);
    keep_marked(cleaned, marks);
    return cleaned;
}

// A later name is dropped when an earlier name that is still kept covers it:
// an equal file name, or a directory that include_path_p says holds it. Kept
// names go into two hash sets, and each new name is checked against the only
// directory names that can hold it (its prefixes ending just before or just
// after each '/', and the name with a '/' added), so the scan is linear in the
// number of names and the same as comparing every pair in list order.
void drop_repeated_names(std::span<const std::string> names, std::span<NameKind> kinds) {
    std::unordered_set<std::string_view> files;
    std::unordered_set<std::string_view> directories;
    files.reserve(names.size());
    std::string with_slash;
    for (std::size_t j = 0; j < names.size(); ++j) {
        if (kinds[j] == NameKind::removed) continue;
        const std::string_view name = names[j];
        bool covered = kinds[j] == NameKind::file && files.count(name) != 0;
        if (!covered && !directories.empty()) {
            for (std::size_t k = 0; k < name.size() && !covered; ++k) {
                if (name[k] != '/') continue;
                covered = directories.count(name.substr(0, k)) != 0 ||
                          directories.count(name.substr(0, k + 1)) != 0;
            }
            if (!covered) {
                with_slash.assign(name);
                with_slash += '/';
                covered = directories.count(with_slash) != 0;
            }
        }
        if (covered) {
            kinds[j] = NameKind::removed;
        } else if (kinds[j] == NameKind::file) {
            files.insert(name);
        } else {
            directories.insert(name);
        }
    }
}

// "dir/" and "dir" name the same place, so that pair counts as inside; a name
// that merely begins like the directory ("src/" and "srcs") never does.
int include_path_p(const char* directory, const char* name) {
    const std::size_t length = std::strlen(directory);
    if (std::strncmp(directory, name, length) == 0) {
        if (name[length] == '/') return 1;
        return (length > 0 && directory[length - 1] == '/') ? 1 : 0;
    }
    if (length > 0 && directory[length - 1] == '/' && std::strlen(name) == length - 1 &&
        std::strncmp(directory, name, length - 1) == 0) {
        return 1;
    }
    return 0;
}

std::size_t stored_name_start(std::string_view path) {
    std::size_t start = 0;
    std::size_t component = 0;
    while (component <= path.size()) {
        std::size_t end = path.find('/', component);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(component, end - component) == "..") start = end;
        component = end + 1;
    }
    while (start < path.size() && path[start] == '/') ++start;
    return start;
}

void sort_by_stored_name(std::span<std::string> names, bool fold) {
    std::stable_sort(names.begin(), names.end(),
                     [fold](const std::string& a, const std::string& b) {
                         return compare_by_ascii(a.c_str() + stored_name_start(a),
                                                 b.c_str() + stored_name_start(b), fold) < 0;
                     });
}

} // namespace kiv
