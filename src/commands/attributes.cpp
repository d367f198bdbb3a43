/*
 * Puts a header's stamp, owner and mode on an extracted object, through a descriptor for files and
 * directories, and through the parent directory and a name for links. Both paths build the same
 * pair of times and apply the same test of the archive's system.
 */
#include "commands/attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

namespace {

bool carries_unix_attributes(std::uint8_t os_id) {
    return os_id == UNIX_OS_ID || os_id == 'K' || os_id == 'X';
}

// The header has one stamp in whole seconds, so access and modification time share it.
struct StoredTimes {
    struct timespec times[2];
    explicit StoredTimes(const EntryHeader& header) {
        times[0].tv_sec = header.unix_stamp;
        times[0].tv_nsec = 0;
        times[1] = times[0];
    }
};

} // namespace

void restore_attributes(int descriptor, const EntryHeader& header) {
    const StoredTimes stored(header);
    futimens(descriptor, stored.times);
    if (carries_unix_attributes(header.os_id)) {
        if (getuid() == 0) [[maybe_unused]]
            const int ignored = fchown(descriptor, header.unix_uid, header.unix_gid);
        // The mask drops any file type bits: 0100644 becomes 0644.
        fchmod(descriptor, header.unix_mode & 07777);
    }
}

void restore_link_attributes(int directory, const char* name, const EntryHeader& header) {
    const StoredTimes stored(header);
    utimensat(directory, name, stored.times, AT_SYMLINK_NOFOLLOW);
    if (carries_unix_attributes(header.os_id) && getuid() == 0)
        fchownat(directory, name, header.unix_uid, header.unix_gid, AT_SYMLINK_NOFOLLOW);
}

} // namespace kiv
