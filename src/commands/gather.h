// Gathering files to add: a growable pool of names turned into a counted
// vector, directory listing and cleaning of file vectors.
#pragma once

#include <cstdint>
#include <span>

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

// Lists one level of `directory` (links not followed), leaving out ".", "..",
// the archive (`archive_name`, may be null) and the temporary archive, sorted (with case folded
// when `fold`, see sort_by_ascii) and cleaned. Returns 0 without output when the directory cannot
// be opened, 1 otherwise. `unusable`, when given, receives the number of members that cleaning left
// out as unusable. Without `report` the names left out are not reported (for a walk that only looks
// ahead).
int find_files(const char* directory, const char* archive_name, int* count_out, char*** vector_out,
               bool fold, int* unusable = nullptr, bool report = true);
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
