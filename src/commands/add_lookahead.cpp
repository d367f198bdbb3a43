/*
 * Walks the operands depth first with an explicit stack: next() takes a name from the innermost
 * listed directory, or the next operand once no directory is left, and consider() turns it into a
 * prediction, pushes its members as a new level, or drops it. Names that cannot be looked at or
 * listed are passed over silently.
 */
#include "commands/add_lookahead.h"

#include <cerrno>
#include <cstdint>
#include <utility>

namespace kiv {

AddLookahead::AddLookahead(std::span<const std::string> operands, bool fold,
                           std::map<std::string, long long> old_stamps, bool update_only_newer,
                           LeftOut left_out)
    : operands_(operands), fold_(fold), old_stamps_(std::move(old_stamps)),
      update_only_newer_(update_only_newer), left_out_(left_out) {}

std::optional<PredictedFile> AddLookahead::next() {
    const int saved_errno = errno;
    std::optional<PredictedFile> found;
    while (!found) {
        const char* name = nullptr;
        if (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.next == level.members.size()) {
                levels_.pop_back();
                continue;
            }
            // The index moves on before consider() runs, since a directory pushes onto levels_ and
            // may leave `level` dangling.
            name = level.members[level.next++].c_str();
        } else if (next_operand_ < operands_.size()) {
            name = operands_[next_operand_++].c_str();
        } else {
            break;
        }
        found = consider(name);
    }
    errno = saved_errno;
    return found;
}

std::optional<PredictedFile> AddLookahead::consider(const char* name) {
    struct stat status;
    if (lstat(name, &status) != 0) return std::nullopt;
    if (S_ISDIR(status.st_mode)) {
        if (std::optional<GatheredNames> members = find_files(name, left_out_, fold_, false))
            levels_.push_back(Level{std::move(members->names)});
        return std::nullopt;
    }
    // Empty files have no data to compress.
    if (!S_ISREG(status.st_mode) || status.st_size == 0) return std::nullopt;
    // Old entries are looked up by stored name, without the part that is cut. An equal time counts
    // as not newer: against an entry of 100, a file of 100 is dropped and one of 101 predicted.
    if (update_only_newer_) {
        const auto old = old_stamps_.find(name + stored_name_start(name));
        if (old != old_stamps_.end() && old->second >= static_cast<long long>(status.st_mtime))
            return std::nullopt;
    }
    return PredictedFile{name, status};
}

} // namespace kiv
