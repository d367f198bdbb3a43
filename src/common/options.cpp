#include "common/options.h"

namespace kiv {

// Option flags: written by init_variable and kiv_main before the command
// runs; the exceptions (quiet around quiet copies, force after "All") are
// documented in options.h.
int quiet = 0;
int quiet_mode = 0;
int verbose = 0;
int noexec = 0;
int force = 0;
int text_mode = 0;
int euc_mode = 0;
int generic_format = 0;
int noconvertcase = 0;
int ignore_directory = 0;
int verify_mode = 0;
int output_to_stdout = 0;
int new_archive = 0;
char* extract_directory = nullptr;
int update_if_newer = 0;
int delete_after_append = 0;
int header_level = 1;
int compress_method = 7;
int verbose_listing = 0;
int get_filename_from_stdin = 0;
int prof = 0;

int cmd = CMD_UNKNOWN;

char* archive_name = nullptr;
int cmd_filec = 0;
char** cmd_filev = nullptr;
int xfilec = 257;
char** xfilev = nullptr;

void init_variable() {
    quiet = 0;
    quiet_mode = 0;
    verbose = 0;
    noexec = 0;
    force = 0;
    text_mode = 0;
    euc_mode = 0;
    generic_format = 0;
    noconvertcase = 0;
    ignore_directory = 0;
    verify_mode = 0;
    output_to_stdout = 0;
    new_archive = 0;
    extract_directory = nullptr;
    update_if_newer = 0;
    delete_after_append = 0;
    header_level = 1;
    compress_method = 7;
    verbose_listing = 0;
    get_filename_from_stdin = 0;
    prof = 0;

    reset_cleanup_registry();

    cmd = CMD_UNKNOWN;
    archive_name = nullptr;
    cmd_filec = 0;
    cmd_filev = nullptr;
    xfilec = 257;
    xfilev = nullptr;
}

} // namespace kiv
