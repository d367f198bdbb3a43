#include "commands/add_plan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/work_pool.h"
#include "format/header_write.h"

namespace kiv {

namespace {

constexpr std::size_t max_name_length = FILENAME_LENGTH - 1;

void refuse(AddItem& item, std::string what, int error_number = 0) {
    item.kind = AddItem::Kind::refused;
    item.refusal = std::move(what);
    item.error_number = error_number;
}

// The entry name init_header will make for the item (a directory gets a
// final '/', a link its "|target", read once into `target`), checked
// against what a header can hold; the item is refused when it cannot be.
void check_and_make_header(AddItem& item, const Settings& settings) {
    const struct stat& status = item.source->status;
    if (S_ISREG(status.st_mode) && status.st_size > INT32_MAX) {
        refuse(item, "File too large for an archive (2 GiB or more), not added:");
        return;
    }
    std::string entry_name = item.name.substr(item.cut);
    std::string target;
    if (S_ISDIR(status.st_mode)) {
        if (!entry_name.empty() && entry_name.back() != '/') entry_name += '/';
    } else if (S_ISLNK(status.st_mode)) {
        SystemResult<std::optional<std::string>> read =
            read_source_link(*item.source, FILENAME_LENGTH + 1);
        if (!read.value) {
            refuse(item, "Cannot read symbolic link", read.error);
            return;
        }
        target = std::move(*read.value);
        entry_name += '|';
        entry_name += target;
    }
    if (entry_name.size() > max_name_length) {
        refuse(item, "Name too long for an archive (more than 255 bytes), not added:");
        return;
    }
    if (!header_name_fits(entry_name.c_str(), settings.header_level, settings.generic_format)) {
        char what[128];
        std::snprintf(what, sizeof what,
                      "File name too long for header level %d (header level 2 holds it), "
                      "not added:",
                      settings.header_level);
        refuse(item, what);
        return;
    }
    item.kind = AddItem::Kind::entry;
    init_header(item.name.c_str(), &status, &item.header, settings,
                S_ISLNK(status.st_mode) ? &target : nullptr);
    if (item.cut > 0) {
        // The path part comes first in the record, a link's "|target" after it.
        const std::size_t length = std::strlen(item.header.name);
        std::memmove(item.header.name, item.header.name + item.cut, length - item.cut + 1);
    }
}

} // namespace

AddPlanner::AddPlanner(const Settings& settings, std::span<const std::string> operands,
                       bool names_from_archive, LeftOut left_out)
    : settings_(settings), operands_(operands), names_from_archive_(names_from_archive),
      left_out_(left_out),
      directories_limit_(static_cast<std::size_t>(std::clamp<std::uint64_t>(
          WorkPool::descriptors_beside_workers() / 2, 1, window_directories))) {}

AddItem AddPlanner::make_item(std::string name, std::size_t typed,
                              std::optional<SourceFile> source) {
    AddItem item;
    item.name = std::move(name);
    if (source) {
        item.source = std::move(source);
    } else {
        SystemResult<std::optional<SourceFile>> looked = sources_.look(item.name, typed);
        item.source = std::move(looked.value);
        item.error_number = looked.error;
    }
    if (!item.source) {
        item.kind = AddItem::Kind::unreachable;
        return item;
    }
    if (item.source->parent != last_parent_) {
        last_parent_ = item.source->parent;
        item.new_parent = true;
    }
    item.cut = stored_name_start(item.name);
    // Nothing is left of the name of a directory such as ".." or "/": its
    // members are added, the directory itself is not.
    if (item.directory() && item.cut == item.name.size()) {
        item.kind = AddItem::Kind::members_only;
        return item;
    }
    check_and_make_header(item, settings_);
    return item;
}

void AddPlanner::list_members(AddItem& item, std::size_t typed) {
    ++listings_;
    // Listed from the descriptor of the directory looked at, which its
    // members are then looked at (and opened) from.
    SystemResult<Descriptor> opened = open_source_directory(*item.source);
    if (!opened.value.valid()) {
        item.listed = false;
        item.listing_error = opened.error;
        return;
    }
    SystemResult<std::optional<GatheredNames>> members =
        list_directory(opened.value.get(), item.name, left_out_, settings_.generic_format, false);
    if (!members.value) {
        item.listed = false;
        item.listing_error = members.error;
        return;
    }
    GatheredNames& listed = *members.value;
    item.unusable = std::move(listed.unusable);
    Level level{std::move(listed.names), std::move(listed.statuses), 0, typed, nullptr};
    if (levels_open_ < directories_limit_) {
        level.directory = std::make_shared<const Descriptor>(std::move(opened.value));
        ++levels_open_;
    }
    levels_.push_back(std::move(level));
}

bool AddPlanner::plan_one() {
    for (;;) {
        std::string name;
        std::size_t typed = 0;
        std::optional<SourceFile> source;
        if (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.next == level.members.size()) {
                if (level.directory) --levels_open_;
                levels_.pop_back();
                continue;
            }
            const std::size_t member = level.next++;
            name = std::move(level.members[member]);
            typed = level.typed;
            // Its look, taken from the directory's descriptor when it was
            // listed.
            if (level.directory)
                source = SourceFile{level.directory, name.substr(name.rfind('/') + 1),
                                    level.statuses[member]};
        } else if (next_operand_ < operands_.size()) {
            const std::string& operand = operands_[next_operand_++];
            name = operand;
            // A name from the archive (u without operands) is trusted in no part.
            typed = names_from_archive_ ? 0 : operand.size();
        } else {
            // The walk is over: no directory stays open for it.
            last_parent_.reset();
            sources_ = SourceWalker();
            return false;
        }
        AddItem item = make_item(std::move(name), typed, std::move(source));
        // A directory's members follow it, unless it is left out.
        if (item.directory() &&
            (item.kind == AddItem::Kind::entry || item.kind == AddItem::Kind::members_only))
            list_members(item, typed);
        if (item.new_parent) ++parents_;
        window_.push_back(std::move(item));
        return true;
    }
}

bool AddPlanner::window_full() const {
    return window_.size() >= window_items || parents_ >= directories_limit_;
}

std::optional<AddItem> AddPlanner::take() {
    if (window_.empty() && !plan_one()) return std::nullopt;
    std::optional<AddItem> item(std::move(window_.front()));
    window_.pop_front();
    if (offered_ > 0) --offered_;
    if (item->new_parent) --parents_;
    return item;
}

AddItem* AddPlanner::offer() {
    if (offered_ == window_.size() && (window_full() || !plan_one())) return nullptr;
    return &window_[offered_++];
}

} // namespace kiv
