// What a call that can fail for a system reason gives back: what it made,
// and the reason it failed as a value (the errno of the C library call that
// failed), so that no caller reads errno after a call of kiv's own.
//
//   SystemResult<OwnedStream> opened = open_old_archive(names, true);
//   if (!opened.value) fatal_error(name, opened.error);
//
// A call that makes nothing returns SystemResult<> (`value` true when it
// succeeded). `error` may be 0 for a failure that has no system reason (a
// name that stands for a FIFO, say); each function says when.
#pragma once

namespace kiv {

template <typename T = bool> struct SystemResult {
    T value{};     // what the call made: null, invalid or false when it failed
    int error = 0; // errno of the C library call that failed; 0 for none
};

} // namespace kiv
