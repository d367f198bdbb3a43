#include "common/options.h"

namespace kiv {

// bridge: goes when the codec/format take it as a parameter
int quiet = Settings{}.quiet;
int quiet_mode = Settings{}.quiet_mode;
int text_mode = Settings{}.text_mode;
int euc_mode = Settings{}.euc_mode;
int verify_mode = Settings{}.verify_mode;
int generic_format = Settings{}.generic_format;
int noconvertcase = Settings{}.noconvertcase;
int header_level = Settings{}.header_level;
int compress_method = Settings{}.compress_method;
int cmd = Settings{}.cmd;

char* archive_name = nullptr;

void bridge_settings(const Settings& settings) {
    quiet = settings.quiet;
    quiet_mode = settings.quiet_mode;
    text_mode = settings.text_mode;
    euc_mode = settings.euc_mode;
    verify_mode = settings.verify_mode;
    generic_format = settings.generic_format;
    noconvertcase = settings.noconvertcase;
    header_level = settings.header_level;
    compress_method = settings.compress_method;
    cmd = settings.cmd;
}

void init_variable() {
    bridge_settings(Settings{});
    archive_name = nullptr;

    reset_cleanup_registry();
}

} // namespace kiv
