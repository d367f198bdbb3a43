#include "cli/command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "commands/add.h"
#include "commands/delete.h"
#include "commands/extract.h"
#include "commands/list.h"
#include "common/crc.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/patmatch.h"
#include "common/run_status.h"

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

// The copied arguments, held for the whole run. All the strings live in one
// block of their own, so that they stay owned (and reachable) however later
// steps rearrange or drop the pointers: the operands point into it even after
// cleaning has left names out or the operands were read from standard input.
char** copied_arguments = nullptr;
char* copied_argument_text = nullptr;

// The names read from standard input, owned here for the same reason: the
// operand list handed on is a copy of this array, which later steps may thin
// out or rearrange.
char** read_names = nullptr;
int read_name_count = 0;
char** handed_names = nullptr;

// Frees the names an earlier read in this process took from standard input.
void release_read_names() {
    for (int i = 0; i < read_name_count; ++i) std::free(read_names[i]);
    std::free(read_names);
    std::free(handed_names);
    read_names = nullptr;
    read_name_count = 0;
    handed_names = nullptr;
}

// Frees what an earlier parse in this process copied or read.
void release_parsed_strings() {
    release_read_names();
    std::free(copied_arguments);
    std::free(copied_argument_text);
    copied_arguments = nullptr;
    copied_argument_text = nullptr;
}

// The arguments, copied so that later steps may change or rearrange them.
// One slot more than argc keeps the request above zero bytes, which the C
// library may answer with null, and ends the copy with null as argv is.
char** copy_arguments(int argc, char** argv) {
    auto** copy =
        static_cast<char**>(std::malloc(sizeof(char*) * (static_cast<std::size_t>(argc) + 1)));
    if (copy == nullptr) fatal_error("not enough memory\n");
    std::size_t total = 1;
    for (int i = 0; i < argc; ++i) total += std::strlen(argv[i]) + 1;
    char* text = static_cast<char*>(std::malloc(total));
    if (text == nullptr) fatal_error("not enough memory\n");
    copied_argument_text = text;
    for (int i = 0; i < argc; ++i) {
        const std::size_t length = std::strlen(argv[i]) + 1;
        std::memcpy(text, argv[i], length);
        copy[i] = text;
        text += length;
    }
    copy[argc] = nullptr;
    return copy;
}

void set_command(char letter) {
    switch (letter) {
    case 'a':
        cmd = CMD_ADD;
        break;
    case 'c':
        cmd = CMD_ADD;
        new_archive = 1;
        break;
    case 'd':
        cmd = CMD_DELETE;
        break;
    case 'e':
    case 'x':
        cmd = CMD_EXTRACT;
        break;
    case 'l':
        cmd = CMD_LIST;
        break;
    case 'm':
        cmd = CMD_ADD;
        delete_after_append = 1;
        break;
    case 'p':
        cmd = CMD_EXTRACT;
        output_to_stdout = 1;
        break;
    case 't':
        cmd = CMD_EXTRACT;
        verify_mode = 1;
        break;
    case 'u':
        cmd = CMD_ADD;
        update_if_newer = 1;
        break;
    case 'v':
        cmd = CMD_LIST;
        verbose_listing = 1;
        break;
    default:
        print_tiny_usage_and_exit();
    }
}

} // namespace

void parse_command_word(char* word) {
    char* p = word;
    if (*p == '-') ++p;
    set_command(*p);
    ++p;
    while (*p != '\0') {
        const char letter = *p++;
        switch (letter) {
        case '0':
        case '1':
        case '2':
            header_level = letter - '0';
            break;
        case 'd':
            delete_after_append = 1;
            break;
        case 'e':
            text_mode = 1;
            euc_mode = 1;
            break;
        case 'f':
            force = 1;
            break;
        case 'g':
            generic_format = 1;
            noconvertcase = 1;
            header_level = 0;
            break;
        case 'i':
            ignore_directory = 1;
            break;
        case 'n':
            noexec = 1;
            break;
        case 'o':
            if (*p == '5' || *p == '6' || *p == '7') {
                compress_method = *p++ - '0';
            } else if (*p == '\0') {
                compress_method = 1;
                header_level = 0;
            } else {
                std::fprintf(stderr, "Kiv: error option o%c\n", *p);
                exit_failure();
            }
            break;
        case 'p':
            prof = 1;
            break;
        case 'q':
            if (*p == '0' || *p == '1') {
                quiet_mode = *p++ - '0';
            } else {
                quiet = 1;
            }
            force = 1;
            break;
        case 't':
            text_mode = 1;
            break;
        case 'v':
            verbose = 1;
            break;
        case 'w':
            if (*p == '=') ++p;
            extract_directory = p;
            return;
        case 'z':
            compress_method = 0;
            break;
        default:
            std::fprintf(stderr, "Kiv: Unknown option '%c'.\n", letter);
            exit_failure();
        }
    }
}

int read_filenames(std::FILE* input) {
    release_read_names();
    xfilec = 257;
    xfilev = static_cast<char**>(std::malloc(sizeof(char*) * static_cast<std::size_t>(xfilec)));
    if (xfilev == nullptr) fatal_error("Virtual memory exhausted\n");
    cmd_filec = 0;
    // One read takes at most 255 characters: a longer line becomes several
    // names, and only the piece holding the newline loses it. A NUL byte
    // would cut a name short, so the line holding one is refused whole.
    char line[256];
    int refused = 0;
    long line_number = 1;
    bool refusing_line = false;
    int line_first_name = 0; // where the names of the current line begin
    bool at_line_start = true;
    for (;;) {
        if (at_line_start) line_first_name = cmd_filec;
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
            errno = 0;
            const std::string number = std::to_string(piece_line);
            error("Name with a NUL byte refused, standard input line", number.c_str());
            ++refused;
            refusing_line = true;
            // Pieces of the line read before this one go too.
            while (cmd_filec > line_first_name) std::free(xfilev[--cmd_filec]);
        }
        if (refusing_line) {
            if (newline) refusing_line = false;
            continue;
        }
        if (line[0] == '\0') continue;
        if (cmd_filec == xfilec) {
            auto** grown = static_cast<char**>(
                std::realloc(xfilev, sizeof(char*) * static_cast<std::size_t>(xfilec + 256)));
            if (grown == nullptr) fatal_error("Virtual memory exhausted\n");
            xfilev = grown;
            xfilec += 256;
        }
        xfilev[cmd_filec] = strdup(line);
        if (xfilev[cmd_filec] == nullptr) fatal_error("Virtual memory exhausted\n");
        ++cmd_filec;
    }
    read_names = xfilev;
    read_name_count = cmd_filec;
    handed_names =
        static_cast<char**>(std::malloc(sizeof(char*) * (static_cast<std::size_t>(cmd_filec) + 1)));
    if (handed_names == nullptr) fatal_error("Virtual memory exhausted\n");
    std::memcpy(handed_names, xfilev, sizeof(char*) * static_cast<std::size_t>(cmd_filec));
    handed_names[cmd_filec] = nullptr;
    cmd_filev = handed_names;
    return refused;
}

int parse_command_line(int argc, char** argv) {
    release_parsed_strings();
    init_variable();
    copied_arguments = copy_arguments(argc, argv);
    char** args = copied_arguments;
    if (argc <= 1) print_tiny_usage_and_exit();
    if (std::strcmp(args[1], "--version") == 0) {
        print_version();
        exit_failure();
    }
    if (std::strcmp(args[1], "--help") == 0 || std::strcmp(args[1], "-h") == 0) {
        print_help();
        finish_standard_output();
        throw_exit(exit_success);
    }
    if (argc == 2) {
        cmd = CMD_LIST;
        archive_name = args[1];
    } else {
        parse_command_word(args[1]);
        archive_name = args[2];
    }
    if (extract_directory != nullptr && *extract_directory == '\0') {
        // An empty directory would put everything under "/".
        errno = 0;
        error("Empty directory for option", "w=");
        exit_failure();
    }
    const bool no_operand = argc <= 3;
    if (std::strcmp(archive_name, "-") == 0) {
        if (!isatty(STDOUT_FILENO) && cmd == CMD_ADD) quiet = 1;
    } else if (no_operand && !isatty(STDIN_FILENO)) {
        get_filename_from_stdin = 1;
    }
    if (get_filename_from_stdin) return read_filenames(stdin);
    cmd_filec = no_operand ? 0 : argc - 3;
    cmd_filev = args + 3;
    return 0;
}

void finish_standard_output() {
    errno = 0;
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    // A "-" archive written there is complete only once the descriptor takes
    // the last bytes: fclose reports what a deferred write found.
    if (!failed && cmd == CMD_ADD && archive_name != nullptr && std::strcmp(archive_name, "-") == 0)
        failed = std::fclose(stdout) != 0;
    if (failed) fatal_error("write error on standard output");
}

namespace {

int run_command_line(int argc, char** argv) {
    RunStatus run;
    if (parse_command_line(argc, argv) > 0) run.note_failure();
    sort_files();
    make_crctable();
    int status = exit_success;
    switch (cmd) {
    case CMD_EXTRACT:
        status = cmd_extract();
        break;
    case CMD_ADD:
        status = cmd_add();
        break;
    case CMD_LIST:
        status = cmd_list();
        break;
    case CMD_DELETE:
        status = cmd_delete();
        break;
    default:
        break;
    }
    if (status != exit_success) run.note_failure();
    finish_standard_output();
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
}

void print_version() {
    std::fputs("kiv version " KIV_VERSION "\n", stderr);
}

} // namespace kiv
