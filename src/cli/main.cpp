#include "cli/command_line.h"

int main(int argc, char** argv) {
    return kiv::kiv_main(argc, argv);
}
