// Operand selection by wildcard ('*' and '?', no classes, no escapes).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

int patmatch(const char* pattern, const char* string, int fold);
// 1 when `files` is empty or one of its patterns matches the whole `name`.
int need_file(const char* name, std::span<const std::string> files);

// need_file for one walk over an archive (list, extract, test, print,
// delete), keeping note of the operands that selected an entry, so that the
// walk can say at its end which operands selected nothing.
class OperandMatches {
  public:
    // `files` must outlive the walk.
    explicit OperandMatches(std::span<const std::string> files);
    // Whether `name` is selected; every operand that selects it is noted.
    bool selects(const char* name);
    // Whether some operand selected an entry.
    bool selected_any() const;
    // Reports once each operand (each distinct name) that selected no entry,
    // "Kiv: Error: Not found in archive: <operand>"; true when there was one.
    bool report_unselected() const;

  private:
    std::span<const std::string> files_;
    std::vector<bool> selected_; // one per operand
};

// --exclude: true when one of `patterns` (patmatch, case kept) matches the
// whole `path` or its last component, or so matches one of the directories
// the path lies in ("src" and "src/build" for "src/build/x.o"): what is below
// an excluded directory is excluded too. A final '/' is no part of the path,
// nor are the leading "./" and "../" it starts from ("./src/build" is matched
// as "src/build"); the components "." and ".." name no file and are never
// matched. The one test for names gathered to add and for entry paths alike.
bool excluded_path(std::string_view path, std::span<const std::string> patterns);

// Operand order: byte-wise, or with lower case folded to upper case when
// `fold` (the generic format). Negative, zero or positive as strcmp.
int compare_by_ascii(const char* a, const char* b, bool fold);
// Sorts `names` in that order; names that compare equal keep theirs.
void sort_by_ascii(std::span<std::string> names, bool fold);

} // namespace kiv
