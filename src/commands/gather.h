// Gathering files to add: a growable pool of names turned into a counted
// vector, directory listing and cleaning of file vectors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <sys/types.h>

#include "common/settings.h"

namespace kiv {

// Names laid one after another, each with its NUL, in one heap buffer that
// doubles when an addition does not fit. Owned by its user until finish_sp
// hands the buffer to the vector it makes.
struct StringPool {
    std::int32_t used_bytes;
    std::int32_t capacity; // 1016 at the start
    std::int32_t string_count;
    char* chars;
};

void init_sp(StringPool* pool);
// Appends `length` bytes of `item`, its terminating NUL included.
void add_sp(StringPool* pool, const char* item, int length);
// The vector points into the pool's buffer; the slot in front of its first
// pointer holds the buffer itself, so free_sp needs only the vector.
void finish_sp(StringPool* pool, int* count_out, char*** vector_out);
void free_sp(char** vector);

// A file vector made by finish_sp (or find_files), freed with free_sp when
// its owner goes, however the scope ends. `list()` is the count and names;
// cleaning_files may thin the list in place, since the slot in front of the
// names does not move. Move-only.
class OwnedFileVector {
  public:
    OwnedFileVector() = default;
    explicit OwnedFileVector(FileList files) noexcept : files_(files) {}
    OwnedFileVector(OwnedFileVector&& other) noexcept : files_(std::exchange(other.files_, {})) {}
    OwnedFileVector& operator=(OwnedFileVector&& other) noexcept {
        if (this != &other) {
            reset();
            files_ = std::exchange(other.files_, {});
        }
        return *this;
    }
    OwnedFileVector(const OwnedFileVector&) = delete;
    OwnedFileVector& operator=(const OwnedFileVector&) = delete;
    ~OwnedFileVector() { reset(); }

    FileList& list() noexcept { return files_; }
    const FileList& list() const noexcept { return files_; }
    // Hands the vector to a caller that frees it with free_sp or free_files.
    FileList release() noexcept { return std::exchange(files_, {}); }
    void reset() noexcept {
        if (files_.names != nullptr) free_sp(files_.names);
        files_ = {};
    }

  private:
    FileList files_;
};

// A StringPool whose buffer is freed if the scope ends before finish() hands
// it to a vector (a fatal error while the names are gathered).
class OwnedStringPool {
  public:
    OwnedStringPool() { init_sp(&pool_); }
    OwnedStringPool(const OwnedStringPool&) = delete;
    OwnedStringPool& operator=(const OwnedStringPool&) = delete;
    ~OwnedStringPool();

    // Appends `name` with its terminating NUL.
    void add(const std::string& name);
    OwnedFileVector finish();

  private:
    StringPool pool_;
};

// What directory listings leave out besides "." and "..": the archive,
// looked up by name at each listing (`archive_name`, may be null), the
// temporary archive of the run, by identity (`temporary`), and the members
// that `exclude` matches (excluded_path), by name before anything looks at
// them, so that an excluded directory is never walked.
struct LeftOut {
    LeftOut(const char* archive = nullptr) : archive_name(archive) {}
    const char* archive_name;
    bool temporary = false;
    dev_t temporary_device = 0;
    ino_t temporary_inode = 0;
    std::span<const std::string> exclude; // must outlive the listings
};

// Lists one level of `directory` (links not followed), leaving out ".", "..",
// and what `left_out` names, sorted (with case folded
// when `fold`, see sort_by_ascii) and cleaned. Returns 0 without output when the directory cannot
// be opened, 1 otherwise. `unusable`, when given, receives the number of members that cleaning left
// out as unusable. Without `report` the names left out are not reported (for a walk that only looks
// ahead).
int find_files(const char* directory, const LeftOut& left_out, int* count_out, char*** vector_out,
               bool fold, int* unusable = nullptr, bool report = true);
// Leaves out of `files`, in place and keeping the order of the rest, the
// names that `exclude` matches (excluded_path). Nothing is reported: a name
// left out so is no failure.
void drop_excluded(FileList& files, std::span<const std::string> exclude);
void free_files(int count, char** vector);
// Drops names that cannot be examined or archived (with a message, unless
// `report` is false) and names that an earlier name already covers; keeps the
// order of the rest. Returns how many names were dropped as unusable.
int cleaning_files(int* count_inout, char*** vector_inout, bool report = true);
// What cleaning_files makes of each name of a list.
enum class NameKind : unsigned char { removed, file, directory };
// Marks removed every name that an earlier kept name already covers: a file
// of the same name, or a directory that holds it (include_path_p). Names
// already marked removed cover nothing.
void drop_repeated_names(std::span<char* const> names, std::span<NameKind> kinds);
// 1 when `name` lies within the directory path `directory`.
int include_path_p(const char* directory, const char* name);

} // namespace kiv
