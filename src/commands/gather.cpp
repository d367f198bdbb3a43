#include "commands/gather.h"

#include <cerrno>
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

#include "common/messages.h"
#include "common/patmatch.h"

namespace kiv {

namespace {

constexpr std::int32_t initial_pool_capacity = 1016;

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

void init_sp(StringPool* pool) {
    pool->used_bytes = 0;
    pool->string_count = 0;
    pool->capacity = initial_pool_capacity;
    pool->chars = static_cast<char*>(xmalloc(initial_pool_capacity));
}

void add_sp(StringPool* pool, const char* item, int length) {
    while (static_cast<std::int64_t>(pool->used_bytes) + length > pool->capacity) {
        if (pool->capacity > INT32_MAX / 2) fatal_error("Not enough memory", errno);
        pool->capacity *= 2;
        pool->chars =
            static_cast<char*>(xrealloc(pool->chars, static_cast<std::size_t>(pool->capacity)));
    }
    std::memcpy(pool->chars + pool->used_bytes, item, static_cast<std::size_t>(length));
    pool->used_bytes += length;
    ++pool->string_count;
}

void finish_sp(StringPool* pool, int* count_out, char*** vector_out) {
    auto** slots = static_cast<char**>(
        xmalloc(sizeof(char*) * (static_cast<std::size_t>(pool->string_count) + 1)));
    slots[0] = pool->chars;
    char** vector = slots + 1;
    char* next = pool->chars;
    for (std::int32_t i = 0; i < pool->string_count; ++i) {
        vector[i] = next;
        next += std::strlen(next) + 1;
    }
    *count_out = pool->string_count;
    *vector_out = vector;
}

void free_sp(char** vector) {
    char** slots = vector - 1;
    std::free(slots[0]);
    std::free(slots);
}

OwnedStringPool::~OwnedStringPool() {
    std::free(pool_.chars);
}

void OwnedStringPool::add(const std::string& name) {
    add_sp(&pool_, name.data(), static_cast<int>(name.size() + 1));
}

OwnedFileVector OwnedStringPool::finish() {
    FileList files;
    finish_sp(&pool_, &files.count, &files.names);
    pool_.chars = nullptr; // the vector's now
    return OwnedFileVector(files);
}

int find_files(const char* directory, const LeftOut& left_out, int* count_out, char*** vector_out,
               bool fold, int* unusable, bool report) {
    std::string path(directory);
    if (!path.empty() && path.back() != '/') path += '/';
    const std::size_t prefix_length = path.size();

    // Opened without following a link at its last component, and its
    // members looked at from it: a directory swapped for a link since it was
    // looked at is not listed.
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    const std::unique_ptr<DIR, DirectoryCloser> dir(fdopendir(fd));
    if (dir == nullptr) {
        close(fd);
        return 0;
    }

    const FileIdentity temporary{left_out.temporary, left_out.temporary_device,
                                 left_out.temporary_inode};
    const FileIdentity archive = identify(left_out.archive_name);

    OwnedStringPool pool;
    while (const dirent* entry = readdir(dir.get())) {
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        path.resize(prefix_length);
        path += entry->d_name;
        if (excluded_path(path, left_out.exclude)) continue;
        struct stat status;
        if (fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (status.st_ino == 0) continue;
        if (same_file(temporary, status) || same_file(archive, status)) continue;
        pool.add(path);
    }

    OwnedFileVector members = pool.finish();
    FileList& files = members.list();
    sort_by_ascii(files.names, files.count, fold);
    const int dropped = cleaning_files(&files.count, &files.names, report);
    if (unusable != nullptr) *unusable = dropped;
    const FileList made = members.release();
    *count_out = made.count;
    *vector_out = made.names;
    return 1;
}

void drop_excluded(FileList& files, std::span<const std::string> exclude) {
    if (exclude.empty()) return;
    int kept = 0;
    for (int i = 0; i < files.count; ++i)
        if (!excluded_path(files.names[i], exclude)) files.names[kept++] = files.names[i];
    files.count = kept;
}

void free_files(int /*count*/, char** vector) {
    free_sp(vector);
}

int cleaning_files(int* count_inout, char*** vector_inout, bool report) {
    const int count = *count_inout;
    char** vector = *vector_inout;
    if (count == 0) return 0;
    int unusable = 0;

    std::vector<NameKind> marks(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        struct stat status;
        if (lstat(vector[i], &status) != 0) {
            marks[i] = NameKind::removed;
            ++unusable;
            if (report)
                std::fprintf(stderr, "Kiv: Cannot access \"%s\", ignored.\n",
                             shown_name(stderr, vector[i]).c_str());
        } else if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
            marks[i] = NameKind::file;
        } else if (S_ISDIR(status.st_mode)) {
            marks[i] = NameKind::directory;
        } else {
            marks[i] = NameKind::removed;
            ++unusable;
            if (report)
                std::fprintf(stderr, "Kiv: Cannot archive \"%s\", ignored.\n",
                             shown_name(stderr, vector[i]).c_str());
        }
    }
    // Later messages must not carry the reason of a failed check above.
    errno = 0;

    drop_repeated_names({vector, static_cast<std::size_t>(count)}, marks);

    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (marks[i] != NameKind::removed) vector[kept++] = vector[i];
    }
    *count_inout = kept;
    return unusable;
}

// A later name is dropped when an earlier name that is still kept covers it:
// an equal file name, or a directory that include_path_p says holds it. Kept
// names go into two hash sets, and each new name is checked against the only
// directory names that can hold it (its prefixes ending just before or just
// after each '/', and the name with a '/' added), so the scan is linear in the
// number of names and the same as comparing every pair in list order.
void drop_repeated_names(std::span<char* const> names, std::span<NameKind> kinds) {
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

} // namespace kiv
