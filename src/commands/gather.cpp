#include "commands/gather.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

#include "common/messages.h"
#include "common/options.h"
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

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

enum Mark : unsigned char { MARK_REMOVED, MARK_FILE, MARK_DIRECTORY };

} // namespace

void init_sp(StringPool* pool) {
    pool->used_bytes = 0;
    pool->string_count = 0;
    pool->capacity = initial_pool_capacity;
    pool->chars = static_cast<char*>(xmalloc(initial_pool_capacity));
}

void add_sp(StringPool* pool, const char* item, int length) {
    while (static_cast<std::int64_t>(pool->used_bytes) + length > pool->capacity) {
        if (pool->capacity > INT32_MAX / 2) fatal_error("Not enough memory");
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

int find_files(const char* directory, const char* archive_name, int* count_out, char*** vector_out,
               bool fold, int* unusable) {
    std::string path(directory);
    if (!path.empty() && path.back() != '/') path += '/';
    const std::size_t prefix_length = path.size();

    DIR* dir = opendir(directory);
    if (dir == nullptr) return 0;

    const FileIdentity temporary = identify(temporary_name);
    const FileIdentity archive = identify(archive_name);

    StringPool pool;
    init_sp(&pool);
    while (const dirent* entry = readdir(dir)) {
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        path.resize(prefix_length);
        path += entry->d_name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) continue;
        if (status.st_ino == 0) continue;
        if (same_file(temporary, status) || same_file(archive, status)) continue;
        add_sp(&pool, path.c_str(), static_cast<int>(path.size() + 1));
    }
    closedir(dir);

    int count = 0;
    char** vector = nullptr;
    finish_sp(&pool, &count, &vector);
    sort_by_ascii(vector, count, fold);
    const int dropped = cleaning_files(&count, &vector);
    if (unusable != nullptr) *unusable = dropped;
    *count_out = count;
    *vector_out = vector;
    return 1;
}

void free_files(int /*count*/, char** vector) {
    free_sp(vector);
}

int cleaning_files(int* count_inout, char*** vector_inout) {
    const int count = *count_inout;
    char** vector = *vector_inout;
    if (count == 0) return 0;
    int unusable = 0;

    auto* marks = static_cast<Mark*>(xmalloc(static_cast<std::size_t>(count)));
    for (int i = 0; i < count; ++i) {
        struct stat status;
        if (lstat(vector[i], &status) != 0) {
            marks[i] = MARK_REMOVED;
            ++unusable;
            std::fprintf(stderr, "Kiv: Cannot access \"%s\", ignored.\n",
                         shown_name(stderr, vector[i]).c_str());
        } else if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
            marks[i] = MARK_FILE;
        } else if (S_ISDIR(status.st_mode)) {
            marks[i] = MARK_DIRECTORY;
        } else {
            marks[i] = MARK_REMOVED;
            ++unusable;
            std::fprintf(stderr, "Kiv: Cannot archive \"%s\", ignored.\n",
                         shown_name(stderr, vector[i]).c_str());
        }
    }
    // Later messages must not carry the reason of a failed check above.
    errno = 0;

    for (int i = 0; i < count; ++i) {
        if (marks[i] == MARK_FILE) {
            for (int j = i + 1; j < count; ++j) {
                if (marks[j] == MARK_FILE && vector[i][0] == vector[j][0] &&
                    std::strcmp(vector[i], vector[j]) == 0) {
                    marks[j] = MARK_REMOVED;
                }
            }
        } else if (marks[i] == MARK_DIRECTORY) {
            for (int j = i + 1; j < count; ++j) {
                if (marks[j] != MARK_REMOVED && include_path_p(vector[i], vector[j])) {
                    marks[j] = MARK_REMOVED;
                }
            }
        }
    }

    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (marks[i] != MARK_REMOVED) vector[kept++] = vector[i];
    }
    std::free(marks);
    *count_inout = kept;
    return unusable;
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
