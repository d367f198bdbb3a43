#include <cstdio>

#include "cli/command_line.h"
#include "common/messages.h"

int main(int argc, char** argv) {
    // Lines for a file or a pipe go out in large pieces; a terminal sees
    // each as it comes (the progress line flushes itself there).
    if (!kiv::is_terminal(stdout)) std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{1} << 16);
    return kiv::kiv_main(argc, argv);
}
