// Operand selection by wildcard ('*' and '?', no classes, no escapes).
#pragma once

#include <vector>

#include "common/settings.h"

namespace kiv {

int patmatch(const char* pattern, const char* string, int fold);
// 1 when `files` is empty or one of its patterns matches the whole `name`.
int need_file(const char* name, const FileList& files);

// need_file for one walk over an archive (list, extract, test, print,
// delete), keeping note of the operands that selected an entry, so that the
// walk can say at its end which operands selected nothing.
class OperandMatches {
  public:
    explicit OperandMatches(const FileList& files);
    // Whether `name` is selected; every operand that selects it is noted.
    bool selects(const char* name);
    // Whether some operand selected an entry.
    bool selected_any() const;
    // Reports once each operand (each distinct name) that selected no entry,
    // "Kiv: Error: Not found in archive: <operand>"; true when there was one.
    bool report_unselected() const;

  private:
    const FileList& files_;
    std::vector<bool> selected_; // one per operand
};

// Operand order: byte-wise, or with lower case folded to upper case when
// `fold` (the generic format). Negative, zero or positive as strcmp.
int compare_by_ascii(const char* a, const char* b, bool fold);
// Sorts `count` names in that order; names that compare equal keep theirs.
void sort_by_ascii(char** names, int count, bool fold);
void sort_files(FileList& files, bool fold);

} // namespace kiv
