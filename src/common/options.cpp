#include "common/options.h"

namespace kiv {

char* archive_name = nullptr;

void init_variable() {
    archive_name = nullptr;

    reset_cleanup_registry();
}

} // namespace kiv
