// Gathering files to add: directory listing and the cleaning of name lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kiv {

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

// Names gathered to add, in their order, and how many names cleaning left
// out of them as unusable.
struct GatheredNames {
    std::vector<std::string> names;
    int unusable = 0;
};

// Lists one level of `directory` (links not followed), leaving out ".", "..",
// and what `left_out` names, sorted (with case folded when `fold`, see
// sort_by_ascii) and cleaned. Nothing when the directory cannot be opened.
// Without `report` the names left out are not reported (for a walk that only
// looks ahead).
std::optional<GatheredNames> find_files(const char* directory, const LeftOut& left_out, bool fold,
                                        bool report = true);
// `names` without those that `exclude` matches (excluded_path), the order of
// the rest kept. Nothing is reported: a name left out so is no failure.
std::vector<std::string> drop_excluded(std::vector<std::string> names,
                                       std::span<const std::string> exclude);
// `names` without those that cannot be examined or archived (with a message,
// unless `report` is false) and those that an earlier name already covers;
// the order of the rest kept. `unusable` counts the names of the first kind.
GatheredNames cleaning_files(std::vector<std::string> names, bool report = true);
// What cleaning_files makes of each name of a list.
enum class NameKind : unsigned char { removed, file, directory };
// Marks removed every name that an earlier kept name already covers: a file
// of the same name, or a directory that holds it (include_path_p). Names
// already marked removed cover nothing.
void drop_repeated_names(std::span<const std::string> names, std::span<NameKind> kinds);
// 1 when `name` lies within the directory path `directory`.
int include_path_p(const char* directory, const char* name);

// Where the name stored for the path `path` begins: after a leading '/' and
// after every component up to and including the last "..", and the '/'s
// that follow it. So "../project/a" is stored as "project/a", "/etc/x" as
// "etc/x", "a/../../b" as "b", and what kiv stores kiv also extracts. The
// whole length when nothing of the path is left ("..", "/").
std::size_t stored_name_start(std::string_view path);
// Sorts `names` by the names they are stored under (see sort_by_ascii).
void sort_by_stored_name(std::span<std::string> names, bool fold);

} // namespace kiv
