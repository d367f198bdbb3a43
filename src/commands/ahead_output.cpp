#include "commands/ahead_output.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/cleanup.h"

namespace kiv {

std::optional<AheadOutput> AheadOutput::create(int directory, const std::string& leaf,
                                               const std::string& shown) {
    AheadFile* files = cleanup_registry.ahead_files;
    if (leaf.empty() || leaf.size() >= sizeof files[0].name) {
        errno = leaf.empty() ? EISDIR : ENAMETOOLONG;
        return std::nullopt;
    }
    std::size_t slot = 0;
    while (slot < CLEANUP_AHEAD_FILES && files[slot].directory >= 0) ++slot;
    if (slot == CLEANUP_AHEAD_FILES) {
        errno = EMFILE;
        return std::nullopt;
    }
    const int own_directory = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (own_directory < 0) return std::nullopt;
    const sigset_t previous = block_interrupts();
    const int fd = openat(own_directory, leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int open_errno = errno;
    if (fd >= 0) {
        std::memcpy(files[slot].name, leaf.c_str(), leaf.size() + 1);
        const std::size_t shown_length = std::min(shown.size(), sizeof files[slot].shown - 1);
        std::memcpy(files[slot].shown, shown.data(), shown_length);
        files[slot].shown[shown_length] = '\0';
        files[slot].directory = own_directory;
    }
    release_interrupts(previous);
    if (fd < 0) {
        close(own_directory);
        errno = open_errno;
        return std::nullopt;
    }
    return AheadOutput(fd, own_directory, slot);
}

AheadOutput::AheadOutput(AheadOutput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), directory_(std::exchange(other.directory_, -1)),
      slot_(other.slot_), kept_(other.kept_) {}

void AheadOutput::keep() {
    if (directory_ < 0 || kept_) return;
    const sigset_t previous = block_interrupts();
    cleanup_registry.ahead_files[slot_].directory = -1;
    release_interrupts(previous);
    kept_ = true;
}

void AheadOutput::leave_to_fatal_path() {
    if (directory_ < 0 || kept_) return;
    kept_ = true;
    directory_ = -1; // the registry's now
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

AheadOutput::~AheadOutput() {
    if (directory_ < 0) return;
    const int saved_errno = errno;
    if (!kept_) {
        const sigset_t previous = block_interrupts();
        unlinkat(directory_, cleanup_registry.ahead_files[slot_].name, 0);
        cleanup_registry.ahead_files[slot_].directory = -1;
        release_interrupts(previous);
    }
    if (fd_ >= 0) close(fd_);
    close(directory_);
    errno = saved_errno;
}

} // namespace kiv
