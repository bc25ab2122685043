// The vesko executable: one run is one command of the command tree.
#include "cmd/root.h"

int main(int argc, char** argv) { return vesko::cmd::Main(argc, argv); }
