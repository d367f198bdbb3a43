#include "cli/command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "commands/add.h"
#include "commands/delete.h"
#include "commands/extract.h"
#include "commands/list.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/patmatch.h"
#include "common/run_status.h"
#include "common/thread_count.h"

namespace kiv {

namespace {

[[noreturn]] void exit_failure() {
    throw_exit(1);
}

constexpr const char banner[] =
    "KIV -- archiver for .lzh archives, version " KIV_VERSION "\n"
    "  1.0  first release: list, extract, test, print, add, update, move,\n"
    "       reconstruct and delete; header levels 0, 1 and 2\n"
    "  Written by the kiv developers.\n";

constexpr const char usage[] =
    "usage: kiv [-]{axelvudmcp[q[num]][vnfodizg012]}[w=<dir>] archive_file [file...]\n"
    "commands:                           options:\n"
    " a   Add(or replace) to archive      q{num} quiet (num:quiet mode)\n"
    " x,e EXtract from archive            v  verbose\n"
    " l,v List / Verbose List             n  not execute\n"
    " u   Update newer files to archive   f  force (over write at extract)\n"
    " d   Delete from archive             t  FILES are TEXT file\n"
    " m   Move to archive (means 'ad')    o[567] compression method (a/u)\n"
    " c   re-Construct new archive        w=<dir> specify extract directory (a/u/m/x/e)\n"
    " p   Print to STDOUT from archive    d  delete FILES after (a/u/c)\n"
    " t   Test file CRC in archive        i  ignore directory path (x/e)\n"
    "                                     z  files not compress (a/u)\n"
    "                                     g  Generic format (for compatibility)\n"
    "                                        or not convert case when extracting\n"
    "                                     0/1/2 header level (a/u)\n"
    "                                     e  TEXT code convert from/to EUC\n";

constexpr const char long_options_help[] =
    "long options, before the command word (\"--\" ends them):\n"
    " --exclude=PATTERN  leave out names whose path or last component matches\n"
    "                    PATTERN, and all below such a directory: a, u, m, c\n"
    "                    gather none of them, other commands skip such entries\n"
    " --null             names on standard input are ended by NUL, not newline;\n"
    "                    with --names, each name printed is ended by NUL\n"
    " --names            l, v: print the selected entries' names, nothing else\n"
    " --threads=N        N threads (up to 64), in place of KIV_THREADS\n"
    " --help, --version  this text; the version line\n";

void set_command(char letter, Settings& settings) {
    switch (letter) {
    case 'a':
        settings.cmd = CMD_ADD;
        break;
    case 'c':
        settings.cmd = CMD_ADD;
        settings.new_archive = true;
        break;
    case 'd':
        settings.cmd = CMD_DELETE;
        break;
    case 'e':
    case 'x':
        settings.cmd = CMD_EXTRACT;
        break;
    case 'l':
        settings.cmd = CMD_LIST;
        break;
    case 'm':
        settings.cmd = CMD_ADD;
        settings.delete_after_append = true;
        break;
    case 'p':
        settings.cmd = CMD_EXTRACT;
        settings.output_to_stdout = true;
        break;
    case 't':
        settings.cmd = CMD_EXTRACT;
        settings.verify_mode = true;
        break;
    case 'u':
        settings.cmd = CMD_ADD;
        settings.update_if_newer = true;
        break;
    case 'v':
        settings.cmd = CMD_LIST;
        settings.verbose_listing = true;
        break;
    default:
        print_tiny_usage_and_exit();
    }
}

} // namespace

void parse_command_word(char* word, Settings& settings) {
    char* p = word;
    if (*p == '-') ++p;
    set_command(*p, settings);
    ++p;
    while (*p != '\0') {
        const char letter = *p++;
        switch (letter) {
        case '0':
        case '1':
        case '2':
            settings.header_level = letter - '0';
            break;
        case 'd':
            settings.delete_after_append = true;
            break;
        case 'e':
            settings.text_mode = true;
            settings.euc_mode = true;
            break;
        case 'f':
            settings.force = true;
            break;
        case 'g':
            settings.generic_format = true;
            settings.noconvertcase = true;
            settings.header_level = 0;
            break;
        case 'i':
            settings.ignore_directory = true;
            break;
        case 'n':
            settings.noexec = true;
            break;
        case 'o':
            if (*p == '5' || *p == '6' || *p == '7') {
                settings.compress_method = *p++ - '0';
            } else if (*p == '\0') {
                settings.compress_method = 1;
                settings.header_level = 0;
            } else {
                std::fprintf(stderr, "Kiv: error option o%c\n", *p);
                exit_failure();
            }
            break;
        case 'p':
            settings.prof = true;
            break;
        case 'q':
            if (*p == '0' || *p == '1') {
                settings.quiet_mode = *p++ - '0';
            } else {
                settings.quiet = true;
            }
            settings.force = true;
            break;
        case 't':
            settings.text_mode = true;
            break;
        case 'v':
            settings.verbose = true;
            break;
        case 'w':
            if (*p == '=') ++p;
            settings.extract_directory = p;
            return;
        case 'z':
            settings.compress_method = 0;
            break;
        default:
            std::fprintf(stderr, "Kiv: Unknown option '%c'.\n", letter);
            exit_failure();
        }
    }
}

std::vector<std::string> read_filenames(std::FILE* input, int* refused_lines) {
    std::vector<std::string> names;
    int refused = 0;
    try {
        // One read takes at most 255 characters: a longer line becomes
        // several names, and only the piece holding the newline loses it. A
        // NUL byte would cut a name short, so the line holding one is refused
        // whole.
        char line[256];
        long line_number = 1;
        bool refusing_line = false;
        std::size_t line_first_name = 0; // where the names of the current line begin
        bool at_line_start = true;
        for (;;) {
            if (at_line_start) line_first_name = names.size();
            std::size_t length = 0;
            bool newline = false;
            bool holds_nul = false;
            int c = EOF;
            while (length < sizeof line - 1 && (c = std::getc(input)) != EOF) {
                if (c == '\n') {
                    newline = true;
                    break;
                }
                if (c == '\0') holds_nul = true;
                line[length++] = static_cast<char>(c);
            }
            if (length == 0 && !newline) break;
            line[length] = '\0';
            const long piece_line = line_number;
            if (newline) ++line_number;
            at_line_start = newline;
            if (holds_nul && !refusing_line) {
                const std::string number = std::to_string(piece_line);
                error("Name with a NUL byte refused, standard input line", number.c_str(), 0);
                ++refused;
                refusing_line = true;
                // Pieces of the line read before this one go too.
                names.resize(line_first_name);
            }
            if (refusing_line) {
                if (newline) refusing_line = false;
                continue;
            }
            if (line[0] == '\0') continue;
            names.emplace_back(line);
        }
    } catch (const std::bad_alloc&) {
        fatal_error("Virtual memory exhausted\n", errno);
    }
    if (refused_lines != nullptr) *refused_lines = refused;
    return names;
}

std::vector<std::string> read_null_separated_names(std::FILE* input) {
    std::vector<std::string> names;
    try {
        std::string name;
        for (;;) {
            const int c = std::getc(input);
            if (c != EOF && c != '\0') {
                name += static_cast<char>(c);
                continue;
            }
            if (!name.empty()) names.push_back(name);
            name.clear();
            if (c == EOF) break;
        }
    } catch (const std::bad_alloc&) {
        fatal_error("Virtual memory exhausted\n", errno);
    }
    return names;
}

namespace {

// A usage error of a long option: one line, status 1.
[[noreturn]] void refuse_option(const char* what, const char* option) {
    error(what, option, 0);
    exit_failure();
}

// The value of `argument` when it is "--`name`=VALUE", else null.
const char* option_value(const char* argument, std::string_view name) {
    const std::string_view text(argument);
    if (text.size() <= name.size() + 2 || text.compare(2, name.size(), name) != 0 ||
        text[name.size() + 2] != '=')
        return nullptr;
    return argument + name.size() + 3;
}

} // namespace

void parse_long_option(const char* argument, Settings& settings) {
    const std::string_view name(argument);
    if (name == "--version") {
        print_version();
        exit_failure();
    }
    if (name == "--help") {
        print_help();
        finish_standard_output(false);
        throw_exit(exit_success);
    }
    if (name == "--null") {
        settings.null_separated = true;
    } else if (name == "--names") {
        settings.names_only = true;
    } else if (const char* pattern = option_value(argument, "exclude")) {
        if (*pattern == '\0') refuse_option("Empty pattern for option", argument);
        settings.exclude.emplace_back(pattern);
    } else if (const char* count = option_value(argument, "threads")) {
        const unsigned threads = requested_thread_count(count);
        if (threads == 0) refuse_option("Bad thread count for option", argument);
        settings.threads = threads;
    } else if (name == "--exclude" || name == "--threads") {
        refuse_option("Missing value for option", argument);
    } else {
        refuse_option("Unknown option", argument);
    }
}

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    // A private copy, which the archive name and the settings point into.
    try {
        line.arguments.assign(argv, argv + argc);
    } catch (const std::bad_alloc&) {
        fatal_error("not enough memory\n", errno);
    }
    // Never changed from here on, so that pointers into it stay valid.
    std::vector<std::string>& args = line.arguments;
    Settings& settings = line.settings;
    // Long options come first; "--" ends them, so that what follows (an
    // archive named "--x" among it) keeps the meaning it has without them.
    int first = 1;
    bool options_ended = false;
    settings.threads = 0; // none asked for yet
    while (first < argc && std::strncmp(args[first].c_str(), "--", 2) == 0) {
        if (args[first][2] == '\0') {
            options_ended = true;
            ++first;
            break;
        }
        parse_long_option(args[first++].c_str(), settings);
    }
    const int count = argc - first; // the command word, the archive and the operands
    if (count <= 0) print_tiny_usage_and_exit();
    if (!options_ended && std::strcmp(args[first].c_str(), "-h") == 0) {
        print_help();
        finish_standard_output(false);
        throw_exit(exit_success);
    }
    if (count == 1) {
        settings.cmd = CMD_LIST;
        line.archive_name = args[first].data();
    } else {
        parse_command_word(args[first].data(), settings);
        line.archive_name = args[first + 1].data();
    }
    if (settings.names_only && settings.cmd != CMD_LIST)
        refuse_option("Option only for the list commands l and v:", "--names");
    if (settings.extract_directory != nullptr && *settings.extract_directory == '\0') {
        // An empty directory would put everything under "/".
        error("Empty directory for option", "w=", 0);
        exit_failure();
    }
    if (settings.threads == 0) settings.threads = thread_count_from_environment();
    const bool no_operand = count <= 2;
    // A "-" archive is read from standard input, except by the adding
    // commands, which write it to standard output: their standard input
    // holds names as for a named archive.
    const bool archive_on_standard_input =
        std::strcmp(line.archive_name, "-") == 0 && settings.cmd != CMD_ADD;
    if (!archive_on_standard_input && no_operand && !isatty(STDIN_FILENO))
        settings.get_filename_from_stdin = true;
    if (settings.get_filename_from_stdin) {
        line.files = settings.null_separated ? read_null_separated_names(stdin)
                                             : read_filenames(stdin, &line.refused_names);
    } else if (!no_operand) {
        line.files.assign(args.begin() + first + 2, args.end());
    }
    return line;
}

namespace {

// The system's reason for a failure of standard output that stdio no longer
// holds: a flush that failed earlier (a progress line is flushed at once)
// leaves only the error indicator and nothing to write at the end, so an
// empty write asks the descriptor again. A full device or a closed
// descriptor gives its reason; one that answers an empty write with success
// (a file system that filled up) gives none. A socket is not asked: there
// an empty write may be a message of its own.
int lost_standard_output_reason() {
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) return errno;
    if (S_ISSOCK(status.st_mode)) return 0;
    errno = 0;
    return write(STDOUT_FILENO, "", 0) < 0 ? errno : 0;
}

} // namespace

void finish_standard_output(bool archive_written_there) {
    errno = 0;
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    // A "-" archive written there is complete only once the descriptor takes
    // the last bytes: fclose reports what a deferred write found.
    if (!failed && archive_written_there) failed = std::fclose(stdout) != 0;
    if (!failed) return;
    fatal_error("write error on standard output",
                errno != 0 ? errno : lost_standard_output_reason());
}

namespace {

// Hands the settings to the one command they name; returns its status.
int dispatch(CommandLine& line) {
    const Settings& settings = line.settings;
    ArchiveNames names(line.archive_name);
    switch (settings.cmd) {
    case CMD_EXTRACT:
        return cmd_extract(settings, names, line.files);
    case CMD_ADD:
        return cmd_add(settings, names, std::move(line.files));
    case CMD_LIST:
        return cmd_list(settings, names, line.files);
    case CMD_DELETE:
        return cmd_delete(settings, names, line.files);
    default:
        return exit_success;
    }
}

int run_command_line(int argc, char** argv) {
    CommandLine line = parse_command_line(argc, argv);
    RunStatus run;
    if (line.refused_names > 0) run.note_failure();
    sort_by_ascii(line.files, line.settings.generic_format);
    if (dispatch(line) != exit_success) run.note_failure();
    finish_standard_output(line.settings.cmd == CMD_ADD &&
                           std::strcmp(line.archive_name, "-") == 0);
    return run.exit_status();
}

} // namespace

int kiv_main(int argc, char** argv) {
    int status = exit_success;
    const int ended = run_to_end([&] { status = run_command_line(argc, argv); });
    return ended != exit_success ? ended : status;
}

int run_to_end(const std::function<void()>& body) {
    try {
        body();
    } catch (const FatalError& fatal) {
        return report_fatal(fatal);
    } catch (const ExitRequest& request) {
        undo_at_fatal();
        return request.status;
    } catch (const std::bad_alloc&) {
        // A container that could not grow: the same end as a failed xmalloc,
        // with the temporary archive removed and the backup put back.
        return report_fatal(FatalError{"Not enough memory", ENOMEM, 1});
    }
    return 0;
}

void print_tiny_usage_and_exit() {
    std::fputs(banner, stderr);
    std::fputs(usage, stderr);
    exit_failure();
}

void print_help() {
    std::fputs(usage, stdout);
    std::fputs(long_options_help, stdout);
}

void print_version() {
    std::fputs("kiv version " KIV_VERSION "\n", stderr);
}

} // namespace kiv
