// The list command: one line per selected entry between a heading and a total
// line, in the short (l) or verbose (v) layout.
#include "commands/list.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "common/error.h"
#include "common/messages.h"
#include "common/patmatch.h"
#include "common/run_status.h"
#include "format/archive_open.h"

namespace kiv {

namespace {

// Three letters per month and no separators, so month m starts at 3 * m: tm_mon 4 gives offset 12,
// "May". Prints from here need "%.3s" to stop after one month.
constexpr const char* t_month = "JanFebMarAprMayJunJulAugSepOctNovDec";

struct OsLabel {
    std::uint8_t id;
    char label[12];
};
// Systems named by a label; 'U', 'K' and 'X' have columns of their own.
constexpr std::array<OsLabel, 11> os_labels = {{
    {0, "[generic]"},
    {'C', "[CP/M]"},
    {'F', "[FLEX]"},
    {'9', "[OS-9]"},
    {'M', "[MS-DOS]"},
    {'m', "[Mac OS]"},
    {'2', "[OS/2]"},
    {'H', "[Human68K]"},
    {'3', "[OS-386]"},
    {'R', "[Runser]"},
    {'T', "[TownsOS]"},
}};

const char* os_label(std::uint8_t id) {
    // The loop must bind by reference: the label is an array inside the entry, so a pointer into a
    // copy would dangle once the function returns.
    for (const OsLabel& entry : os_labels)
        if (entry.id == id) return entry.label;
    return "[unknown]";
}

// OS-9/68K and the unnamed 'X' show an attribute string from the mode.
bool has_attribute_column(std::uint8_t id) {
    return id == 'K' || id == 'X';
}

bool is_symbolic_link_mode(std::uint16_t mode) {
    // Both bits must be set. A regular file's 0x81A4 shares 0x8000 with a link's 0xA1FF, so a test
    // for nonzero would take it for a link.
    return (mode & 0xA000) == 0xA000;
}

// Prints 10 mode characters, a space, the two ids around a '/', and a final space: 23 columns
// while the ids fit in five digits, the width that one() gives an OS label.
void print_unix_column(const EntryHeader& h) {
    const std::uint16_t mode = h.unix_mode;
    // The eleventh element stays zero and ends the string for "%s".
    std::array<char, 11> p{};
    p[0] = (mode & 0x4000) ? 'd' : is_symbolic_link_mode(mode) ? 'l' : '-';
    p[1] = (mode & 0x100) ? 'r' : '-';
    p[2] = (mode & 0x80) ? 'w' : '-';
    // The 0x800, 0x400 and 0x200 bits take the place of the 'x' in their triple, whether or not
    // the execute bit is set. Mode 0x89ED prints as "-rwsr-xr-x".
    p[3] = (mode & 0x800) ? 's' : (mode & 0x40) ? 'x' : '-';
    p[4] = (mode & 0x20) ? 'r' : '-';
    p[5] = (mode & 0x10) ? 'w' : '-';
    p[6] = (mode & 0x400) ? 's' : (mode & 0x08) ? 'x' : '-';
    p[7] = (mode & 0x04) ? 'r' : '-';
    p[8] = (mode & 0x02) ? 'w' : '-';
    p[9] = (mode & 0x200) ? 't' : (mode & 0x01) ? 'x' : '-';
    std::printf("%s %5d/%-5d ", p.data(), h.unix_uid, h.unix_gid);
}

void print_attribute_column(const EntryHeader& h) {
    const unsigned bits = h.unix_mode & 0xFF;
    constexpr std::array<char, 8> letters = {'d', 's', 'e', 'w', 'r', 'e', 'w', 'r'};
    std::array<char, 8> a{};
    // The highest bit of the low byte comes first. For 0x1B the bits 0x10, 0x08, 0x02 and 0x01 are
    // set, which gives "---wr-wr".
    for (int i = 0; i < 8; ++i) a[i] = (bits & (0x80u >> i)) ? letters[i] : '-';
    std::printf("%c%c%c%c%c%c%c%c %5d/%-5d", a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                h.unix_uid, h.unix_gid);
}

// " link -> target" from a name "link|target", pieces split at '|' with empty
// pieces skipped. A name without a second piece is shown as it stands.
void print_link_name(const char* name) {
    std::array<const char*, 2> start{};
    std::array<std::size_t, 2> length{};
    int pieces = 0;
    for (const char* p = name; *p != '\0' && pieces < 2;) {
        if (*p == '|') {
            ++p;
            continue;
        }
        const char* end = std::strchr(p, '|');
        std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        start[pieces] = p;
        length[pieces] = n;
        ++pieces;
        // Leaves p on the next '|' or on the final NUL, so the next pass skips separators or the
        // loop ends. "a||b|c" yields "a" and "b"; the rest is not looked at once two pieces are
        // found.
        p += n;
    }
    if (pieces < 2) {
        std::printf(" %s", shown_name(stdout, name).c_str());
        return;
    }
    // The pieces point into the name and are not NUL-terminated, so each goes with its length.
    std::printf(" %s -> %s", shown_name(stdout, {start[0], length[0]}).c_str(),
                shown_name(stdout, {start[1], length[1]}).c_str());
}

} // namespace

// The column widths here, in header(), in one() and in tailer() must change together. With
// settings_.verbose the name has a line of its own, so the rule for it is left off.
void Listing::bar() const {
    std::printf("---------- ----------- ------- ------%s------------%s\n",
                settings_.verbose_listing ? "- ------ ---------- " : " ",
                settings_.verbose           ? ""
                : settings_.verbose_listing ? " -------------"
                                            : " --------------------");
}

void Listing::header() const {
    std::printf(" PERMSSN    UID  GID    %s     STAMP%s\n",
                settings_.verbose_listing ? "PACKED    SIZE  RATIO METHOD CRC" : "  SIZE  RATIO",
                settings_.verbose           ? ""
                : settings_.verbose_listing ? "          NAME"
                                            : "           NAME");
    bar();
}

void Listing::size(std::int64_t packed, std::int64_t original) const {
    if (settings_.verbose_listing) std::printf("%7lld ", static_cast<long long>(packed));
    std::printf("%7lld ", static_cast<long long>(original));
    // A zero size has no ratio and would divide by zero; six asterisks fill the width of
    // "%5.1f%%". Otherwise 500 packed of 2000 prints " 25.0%", with 100.0 making the arithmetic
    // floating point.
    if (original == 0)
        std::printf("******");
    else
        std::printf("%5.1f%%", packed * 100.0 / original);
}

// Each form is 12 columns wide, blanks included, so that what follows stays aligned. Zero stands
// for no known time.
void Listing::stamp(std::time_t t) {
    if (t == 0) {
        std::printf("            ");
        return;
    }
    // This has to come before the conversion of t, because localtime may reuse one static result
    // and a later call would overwrite it.
    if (!got_now_) {
        const std::time_t now = std::time(nullptr);
        std::tm* current = std::localtime(&now);
        // In March 2024 this is 124 * 12 + 2 - 6 = 1484, the index of September 2023.
        threshold_ = current != nullptr ? current->tm_year * 12 + current->tm_mon - 6 : 0;
        got_now_ = true;
    }
    std::tm* local = std::localtime(&t);
    if (local == nullptr) {
        std::printf("            ");
        return;
    }
    const char* month = t_month + 3 * local->tm_mon;
    // Months after the threshold, future ones too, show the clock time; the threshold month and
    // older ones show the year. With threshold 1484, October 2023 shows a time and September 2023
    // a year.
    if (local->tm_year * 12 + local->tm_mon > threshold_)
        std::printf("%.3s %2d %02d:%02d", month, local->tm_mday, local->tm_hour, local->tm_min);
    else
        std::printf("%.3s %2d  %04d", month, local->tm_mday, local->tm_year + 1900);
}

void Listing::one(const EntryHeader& h) {
    if (settings_.verbose) std::printf("%s\n", shown_name(stdout, h.name).c_str());

    if (h.os_id == UNIX_OS_ID)
        print_unix_column(h);
    else if (has_attribute_column(h.os_id))
        print_attribute_column(h);
    else
        std::printf("%-23.23s", os_label(h.os_id));

    size(h.packed_size, h.original_size);

    if (settings_.verbose_listing) {
        // The four asterisks keep the width of "%04x" when the header carries no CRC.
        if (h.crc_present)
            std::printf(" %.5s %04x", h.method, h.crc);
        else
            std::printf(" %.5s ****", h.method);
    }
    std::printf(" ");
    stamp(h.unix_stamp);

    // A link name is split into its two pieces only for systems whose mode column is shown; for
    // others the mode bits are not consulted. In the verbose layout the name was already printed
    // whole above.
    if (settings_.verbose)
        std::printf(" [%d]", h.header_level);
    else if ((h.os_id == UNIX_OS_ID || has_attribute_column(h.os_id)) &&
             is_symbolic_link_mode(h.unix_mode))
        print_link_name(h.name);
    else
        std::printf(" %s", shown_name(stdout, h.name).c_str());
    std::printf("\n");
}

void Listing::name_alone(const EntryHeader& h) const {
    put_name(stdout, h.name);
    std::putchar(settings_.null_separated ? '\0' : '\n');
}

void Listing::tailer(const char* archive_name) {
    bar();
    // The text fills 23 columns, like the column before the sizes in one(), and the blank in place
    // of the 's' keeps that width for a single file.
    std::printf(" Total %9d file%c ", files_, files_ == 1 ? ' ' : 's');
    // The ratio comes from the summed sizes, so large entries weigh more than small ones.
    size(packed_total_, original_total_);
    std::printf(" ");
    if (settings_.verbose_listing) std::printf("           ");
    // Standard input has no time of its own, whatever a file named "-" says.
    struct stat status;
    // Stays zero for standard input or when stat fails, and stamp() then prints blanks.
    std::time_t archive_time = 0;
    if (std::strcmp(archive_name, "-") != 0 && stat(archive_name, &status) == 0)
        archive_time = status.st_mtime;
    stamp(archive_time);
    std::printf("\n");
}

void Listing::entries(std::FILE* stream, OperandMatches& operands) {
    files_ = 0;
    packed_total_ = 0;
    original_total_ = 0;
    if (!settings_.quiet && !settings_.names_only) header();
    EntryHeader entry;
    while (get_header(stream, &entry, settings_.noconvertcase)) {
        // The exclusion is tested first, so an excluded entry is never offered to the operands as
        // a match.
        if (!excluded_path(stored_path(entry), settings_.exclude) && operands.selects(entry.name)) {
            if (settings_.names_only)
                name_alone(entry);
            else
                one(entry);
            ++files_;
            packed_total_ += entry.packed_size;
            original_total_ += entry.original_size;
        }
        // Unselected entries are skipped too: the next get_header reads from where this leaves the
        // stream.
        skip_entry_data(stream, static_cast<std::uint32_t>(entry.packed_size), stream != stdin);
    }
}

int cmd_list(const Settings& settings, ArchiveNames& names, std::span<const std::string> files) {
    std::FILE* stream = open_old_archive(names, true);
    if (stream == nullptr) {
        error(names.archive_name, archive_open_failure_reason(names.archive_name), errno);
        throw_exit(1);
    }
    // Must precede entries(), which takes the first header from the stream's current position.
    if (archive_is_msdos_sfx1(names.archive_name)) skip_msdos_sfx1_code(stream);
    Listing listing(settings);
    OperandMatches operands(files);
    listing.entries(stream, operands);
    // Standard input was not opened here and is left open.
    if (stream != stdin) std::fclose(stream);
    if (!settings.quiet && !settings.names_only) listing.tailer(names.archive_name);
    // When report_unselected returns true, a listing that otherwise went through ends with
    // exit_incomplete.
    return operands.report_unselected() ? exit_incomplete : exit_success;
}

} // namespace kiv
