// Gathering files to add: directory listing and the cleaning of name lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/result.h"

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

// A name that cleaning left out as unusable: it could not be looked at, or it
// is no regular file, symbolic link or directory (a device, pipe, socket).
struct UnusableName {
    std::string name;
    bool looked_at = false; // its status was taken: it is of a kind not archived
};

// Names gathered to add, in their order, and the names cleaning left out of
// them as unusable, in theirs. A directory listing also keeps the status of
// each name beside it (`statuses[i]` is that of `names[i]`), as fstatat gave
// it from the directory's descriptor, links not followed: the one look at
// that name.
struct GatheredNames {
    std::vector<std::string> names;
    std::vector<struct stat> statuses; // for a listing only
    std::vector<UnusableName> unusable;
};

// Lists one level of the directory open at `directory_fd` (the descriptor is
// left open), whose path `directory` prefixes each name, leaving out ".",
// "..", what cannot be looked at and what `left_out` names, sorted (with case
// folded when `fold`, see sort_by_ascii) and cleaned. Every member is looked
// at once, from that descriptor. Without `report` the names left out as
// unusable are not reported (for a walk that reports them at the
// directory's turn). Nothing, with the reason, when it cannot be listed.
SystemResult<std::optional<GatheredNames>> list_directory(int directory_fd,
                                                          std::string_view directory,
                                                          const LeftOut& left_out, bool fold,
                                                          bool report = true);
// list_directory on the directory `directory`, opened without following a
// link at its last component.
SystemResult<std::optional<GatheredNames>>
find_files(const char* directory, const LeftOut& left_out, bool fold, bool report = true);
// "Cannot access" or "Cannot archive" for a name left out so.
void report_unusable(const UnusableName& unusable);
// `names` without those that `exclude` matches (excluded_path), the order of
// the rest kept. Nothing is reported: a name left out so is no failure.
std::vector<std::string> drop_excluded(std::vector<std::string> names,
                                       std::span<const std::string> exclude);
// `names` without those that cannot be examined or archived (each looked at
// by lstat; with a message unless `report` is false) and those that an
// earlier name already covers; the order of the rest kept. `unusable` holds
// the names of the first kind.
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
