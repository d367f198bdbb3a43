// Restoring an entry's time stamp, owner and mode on what extraction made.
// Everything goes through a descriptor of the object itself, or through its
// parent's descriptor with AT_SYMLINK_NOFOLLOW, so no name is looked up
// again and nothing is changed through a link. Failures are ignored: the
// object is made, only its attributes may differ.
#pragma once

#include "format/header.h"

namespace kiv {

// A regular file or a directory open as `descriptor`: time stamp, then the
// owner (superuser only; it clears the set-id bits), then the mode for
// entries that carry Unix attributes.
void restore_attributes(int descriptor, const EntryHeader& header);
// The symbolic link `name` in the directory `directory`: its own time stamp
// and, for the superuser, its own owner; a link has no mode of its own.
void restore_link_attributes(int directory, const char* name, const EntryHeader& header);

} // namespace kiv
