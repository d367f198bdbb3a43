/*
 * Sorts the ends of a stored copy into a return or a fatal error, relying on throw_fatal not
 * returning, since no break separates the cases.
 */
#include "commands/copy_failure.h"

#include "common/error.h"

namespace kiv {

void end_on_failed_copy(const CopyResult& copied) {
    switch (copied.end) {
    case CopyEnd::complete:
        return;
    case CopyEnd::short_data:
    case CopyEnd::read_failed:
        throw_fatal("file read error\n", copied.reason);
    case CopyEnd::write_failed:
        throw_fatal("file write error\n", copied.reason);
    }
}

} // namespace kiv
