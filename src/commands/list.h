// The list command: short (l) and verbose (v) tables of the entries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>

#include "common/patmatch.h"
#include "common/settings.h"
#include "format/archive_open.h"
#include "format/header.h"

namespace kiv {

// Returns the exit status of the run: 0, as nothing selected can fail.
int cmd_list(const Settings& settings, ArchiveNames& names, std::span<const std::string> files);

// One listing: the layout its settings ask for, its totals, and the time
// that decides how stamps are shown (taken once, at the first nonzero stamp).
class Listing {
  public:
    explicit Listing(const Settings& settings) : settings_(settings) {}
    // The walk of cmd_list over an opened archive: resets the totals, prints
    // the heading (unless quiet) and one line per entry `operands` selects,
    // and leaves the stream at the end (with --names, the names alone).
    // Malformed headers throw FatalError.
    void entries(std::FILE* stream, OperandMatches& operands);
    void header() const;
    void one(const EntryHeader& entry);
    // The line of --names: the stored name alone (control bytes shown as '?'
    // on a terminal), ended by a newline, or by NUL with --null.
    void name_alone(const EntryHeader& entry) const;
    // The totals and the time of the archive `archive_name`.
    void tailer(const char* archive_name);

  private:
    void bar() const;
    void size(std::int64_t packed, std::int64_t original) const;
    void stamp(std::time_t t);

    const Settings& settings_;
    int files_ = 0;
    // Sizes are never negative and at most 2^31 - 1 each; the totals are
    // kept wide so that a listing of several large entries shows their sum.
    std::int64_t packed_total_ = 0;
    std::int64_t original_total_ = 0;
    bool got_now_ = false;
    int threshold_ = 0; // month index (year * 12 + month) six months back
};

} // namespace kiv
