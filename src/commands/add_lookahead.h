// The files an adding walk is going to compress, known before the walk
// reaches them, so that workers can compress them ahead of the writer.
//
// The lookahead walks the operands as append_it does (operands in order, a
// directory's members after it, sorted and cleaned by find_files) but makes
// no entry, prints nothing and changes nothing: it only lstats and lists
// directories; it opens no file, so it holds no descriptor beyond the
// directory it lists. What it predicts is a guess that the writer checks at
// its turn (same name, same file); a wrong guess costs work, never bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "commands/gather.h"

namespace kiv {

// A regular file with data that the walk is going to read, as lstat saw it.
struct PredictedFile {
    std::string name;
    struct stat status;
};

class AddLookahead {
  public:
    // `operands` as cmd_add walks them (sorted and cleaned); they must stay
    // valid. `fold` sorts directory members with case folded, as the walk
    // does for the generic form. With `old_stamps` (an update), a file whose
    // entry of the same name is not older is not predicted: the writer keeps
    // the old entry.
    explicit AddLookahead(std::span<const std::string> operands, bool fold = false,
                          std::map<std::string, long long> old_stamps = {},
                          bool update_only_newer = false, LeftOut left_out = {});
    AddLookahead(const AddLookahead&) = delete;
    AddLookahead& operator=(const AddLookahead&) = delete;

    // The next regular file with data the walk meets; nothing at the end.
    // Leaves errno as it was.
    std::optional<PredictedFile> next();

  private:
    struct Level {
        std::vector<std::string> members;
        std::size_t next = 0;
    };
    std::optional<PredictedFile> consider(const char* name);

    std::span<const std::string> operands_;
    std::size_t next_operand_ = 0;
    std::vector<Level> levels_; // the directories being walked, innermost last
    bool fold_;
    std::map<std::string, long long> old_stamps_;
    bool update_only_newer_;
    LeftOut left_out_; // left out of directories, as find_files does
};

} // namespace kiv
