/*
 * Resets the process-wide clean-up state by delegating to the registry's own reset.
 */
#include "common/options.h"

namespace kiv {

void init_variable() {
    reset_cleanup_registry();
}

} // namespace kiv
