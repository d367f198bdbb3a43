// The one plan of an adding walk. The planner walks the operands and their
// directories once, on the command's thread, in the order the archive gets
// them (operands in order, a directory's members right after it, listed,
// sorted and cleaned by list_directory), and makes each name an add item
// once: one look at it (fstatat from its parent's descriptor), its link
// target read, the limits of a header checked, its header made. An operand
// is looked at by the planner; a directory's member was looked at when its
// directory was listed, from the descriptor the planner keeps for its
// items, and that status is the item's. The writer takes the items in that
// order; the files packed ahead come from the same items, so nothing is
// looked at or listed twice.
//
// Planning prints nothing and changes nothing: what went wrong is kept in
// the item and reported by the writer at the item's turn, so the output is
// the same however far ahead the plan runs. The items planned and not yet
// taken (the window) are bounded in number and in the directories whose
// descriptors they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/gather.h"
#include "commands/source_file.h"
#include "common/settings.h"
#include "format/header.h"

namespace kiv {

struct AddItem {
    enum class Kind {
        unreachable,  // it could not be looked at (`error_number`)
        refused,      // the archive cannot hold it (`refusal`, `error_number`)
        members_only, // a directory with nothing left of its stored name ("..", "/")
        entry,        // an entry is made from `header`
    };
    std::string name; // as walked
    Kind kind = Kind::unreachable;
    int error_number = 0;
    std::string refusal;
    std::optional<SourceFile> source; // when it was looked at
    std::size_t cut = 0;              // where its stored name starts
    EntryHeader header{};             // for an entry
    // For a directory whose members follow: whether it could be listed
    // (else `listing_error` says why), and the members cleaning left out as
    // unusable (reported at its turn).
    bool listed = true;
    int listing_error = 0;
    std::vector<UnusableName> unusable;
    // Handed to the workers to be packed ahead.
    bool ahead = false;
    // Its parent is another directory than that of the item planned before.
    bool new_parent = false;

    bool directory() const { return source && S_ISDIR(source->status.st_mode); }
    bool symlink() const { return source && S_ISLNK(source->status.st_mode); }
    bool regular() const { return source && S_ISREG(source->status.st_mode); }
};

class AddPlanner {
  public:
    // Items planned and not yet taken, at most.
    static constexpr std::size_t window_items = 4096;
    // Directories the window may hold open (one descriptor each), at most;
    // fewer when the descriptor limit leaves less room (see
    // directories_limit()). The directories being walked keep theirs open
    // as well, as many at most.
    static constexpr std::size_t window_directories = 128;

    // `operands` as the walk takes them (sorted and cleaned); they must stay
    // valid. With `names_from_archive` (u without operands) no part of a
    // name is trusted to have a link in it.
    AddPlanner(const Settings& settings, std::span<const std::string> operands,
               bool names_from_archive, LeftOut left_out);
    AddPlanner(const AddPlanner&) = delete;
    AddPlanner& operator=(const AddPlanner&) = delete;

    // The writer's next item, planned now when none is waiting; nothing at
    // the end of the walk.
    std::optional<AddItem> take();
    // The next item planned that was not yet offered to the workers,
    // planned now while the window has room; null when the window is full
    // or the walk is over. It stays the writer's to take.
    AddItem* offer();

    // Directories listed so far: each once.
    std::uint64_t listings() const { return listings_; }
    // The directories the window may hold open under the process's limits:
    // half of the descriptors the workers leave to the command's thread, at
    // least one. The directories being walked may hold as many.
    std::size_t directories_limit() const { return directories_limit_; }

  private:
    // A directory being walked: its members as listed, with their statuses,
    // and the descriptor they were looked at from. Without the descriptor
    // (more directories deep than may stay open) a member is looked at
    // again when it is planned.
    struct Level {
        std::vector<std::string> members;
        std::vector<struct stat> statuses;
        std::size_t next = 0;
        std::size_t typed = 0; // of the operand the members come from
        std::shared_ptr<const Descriptor> directory;
    };
    bool plan_one();
    bool window_full() const;
    // The item for `name`, of which the first `typed` bytes are what the
    // user typed, looked at as `source`, or now when that is nothing.
    AddItem make_item(std::string name, std::size_t typed, std::optional<SourceFile> source);
    void list_members(AddItem& item, std::size_t typed);

    const Settings& settings_;
    std::span<const std::string> operands_;
    std::size_t next_operand_ = 0;
    bool names_from_archive_;
    LeftOut left_out_;
    std::vector<Level> levels_;   // the directories being walked, innermost last
    std::size_t levels_open_ = 0; // of them, those that keep their descriptor
    SourceWalker sources_;
    std::deque<AddItem> window_;
    std::size_t offered_ = 0; // items of the window offered to the workers
    // Items of the window with `new_parent`: the directories the window
    // keeps open, at most.
    std::size_t parents_ = 0;
    std::shared_ptr<const Descriptor> last_parent_;
    std::uint64_t listings_ = 0;
    std::size_t directories_limit_;
};

} // namespace kiv
