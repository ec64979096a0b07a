// The program's entry. Its road (start-up, command line, rebuild run) is ProgramMain.
#include "driver/program.h"

int main(int argc, char** argv) {
    kevsan::ProgramMain(argc, argv);
}
