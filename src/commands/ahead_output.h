// An output file made for an entry that a worker decodes ahead of the walk.
// It is created afresh by the walk's thread, in entry order, like every
// output file (relative to its parent's descriptor, O_EXCL | O_NOFOLLOW),
// and stays registered with the clean-up registry, so that an interrupt
// removes it, until its entry's turn is over. An output that goes without
// its turn (the walk ended by an error before reaching it) removes its file:
// with one thread it would never have been made.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/output_path.h"
#include "common/result.h"

namespace kiv {

class AheadOutput {
  public:
    // Creates `leaf` in the directory `directory` for writing, registered
    // under `shown` (the path messages show); nothing, with the reason
    // (EMFILE when every slot of the registry is taken), when it cannot be
    // made.
    static SystemResult<std::optional<AheadOutput>> create(int directory, const std::string& leaf,
                                                           const std::string& shown);
    // The same in a directory whose descriptor several outputs share: it
    // stays open while any of them may still remove its file.
    static SystemResult<std::optional<AheadOutput>>
    create(std::shared_ptr<const Descriptor> directory, const std::string& leaf,
           const std::string& shown);
    AheadOutput(AheadOutput&& other) noexcept;
    AheadOutput& operator=(AheadOutput&&) = delete;
    AheadOutput(const AheadOutput&) = delete;
    AheadOutput& operator=(const AheadOutput&) = delete;
    ~AheadOutput();

    int fd() const { return fd_; }
    // Hands the output's descriptor to whoever writes it (and closes it);
    // the registration and the removal stay here.
    int release_fd() { return std::exchange(fd_, -1); }
    // The entry's turn is over: the file stays, its registration goes.
    void keep();
    // A fatal error ended the entry's turn: the file and its registration
    // (with its directory descriptor) stay, for the fatal path to remove.
    void leave_to_fatal_path();

  private:
    AheadOutput(int fd, std::shared_ptr<const Descriptor> directory, std::size_t slot)
        : fd_(fd), directory_(std::move(directory)), slot_(slot) {}
    int fd_ = -1;
    std::shared_ptr<const Descriptor> directory_; // for the removal
    std::size_t slot_ = 0;
    bool kept_ = false;
};

} // namespace kiv
