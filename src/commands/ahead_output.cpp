/*
 * Creates an output file that is removed again unless it is kept, and holds it in a slot of
 * cleanup_registry meanwhile, so that an interrupt can find it. create() fills a free slot, one
 * whose directory is negative; keep(), leave_to_fatal_path() or the destructor then settles what
 * becomes of file and slot.
 */
#include "commands/ahead_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/cleanup.h"

namespace kiv {

SystemResult<std::optional<AheadOutput>> AheadOutput::create(int directory, const std::string& leaf,
                                                             const std::string& shown) {
    // Duplicated so that the output can still unlink its file after the caller has closed
    // `directory`.
    auto own = std::make_shared<const Descriptor>(fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (!own->valid()) return {std::nullopt, errno};
    return create(std::move(own), leaf, shown);
}

SystemResult<std::optional<AheadOutput>>
AheadOutput::create(std::shared_ptr<const Descriptor> directory, const std::string& leaf,
                    const std::string& shown) {
    AheadFile* files = cleanup_registry.ahead_files;
    // The name must fit its slot together with the final NUL.
    if (leaf.empty() || leaf.size() >= sizeof files[0].name)
        return {std::nullopt, leaf.empty() ? EISDIR : ENAMETOOLONG};
    std::size_t slot = 0;
    while (slot < CLEANUP_AHEAD_FILES && files[slot].directory >= 0) ++slot;
    if (slot == CLEANUP_AHEAD_FILES) return {std::nullopt, EMFILE};
    const int at = directory->get();
    // Blocked from before the file exists until its slot is filled, or an interrupt in between
    // would leave a file that no slot names.
    const sigset_t previous = block_interrupts();
    const int fd =
        openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int open_errno = fd < 0 ? errno : 0;
    if (fd >= 0) {
        std::memcpy(files[slot].name, leaf.c_str(), leaf.size() + 1);
        const std::size_t shown_length = std::min(shown.size(), sizeof files[slot].shown - 1);
        std::memcpy(files[slot].shown, shown.data(), shown_length);
        files[slot].shown[shown_length] = '\0';
        files[slot].owned = 0;
        files[slot].directory = at;
    }
    release_interrupts(previous);
    if (fd < 0) return {std::nullopt, open_errno};
    return {AheadOutput(fd, std::move(directory), slot), 0};
}

// The emptied directory_ marks `other` as moved from: its destructor then leaves file and slot
// alone.
AheadOutput::AheadOutput(AheadOutput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), directory_(std::move(other.directory_)),
      slot_(other.slot_), kept_(other.kept_) {}

void AheadOutput::keep() {
    if (!directory_ || kept_) return;
    // One store of a sig_atomic_t: the handler sees the slot taken or free.
    cleanup_registry.ahead_files[slot_].directory = -1;
    kept_ = true;
}

void AheadOutput::leave_to_fatal_path() {
    if (!directory_ || kept_) return;
    kept_ = true;
    AheadFile& file = cleanup_registry.ahead_files[slot_];
    // The registry gets a descriptor of the directory of its own, which
    // outlives the shared one.
    const int own = fcntl(directory_->get(), F_DUPFD_CLOEXEC, 0);
    const sigset_t previous = block_interrupts();
    // With its own descriptor the slot stays taken and the file stays on disk for the registry;
    // without one the file is removed here and the slot freed.
    if (own >= 0) {
        file.directory = own;
        file.owned = 1;
    } else {
        unlinkat(directory_->get(), file.name, 0);
        file.directory = -1;
    }
    release_interrupts(previous);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

AheadOutput::~AheadOutput() {
    if (!directory_) return;
    if (!kept_) {
        // The slot is freed only after the unlink, which takes the name from it; blocking keeps
        // the handler from seeing the state in between.
        const sigset_t previous = block_interrupts();
        unlinkat(directory_->get(), cleanup_registry.ahead_files[slot_].name, 0);
        cleanup_registry.ahead_files[slot_].directory = -1;
        release_interrupts(previous);
    }
    if (fd_ >= 0) close(fd_);
}

} // namespace kiv
