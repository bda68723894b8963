// The engine program: zelto_cli <sub-command> [options]; JSON lines out.
#include "cli/zelto_cli.hpp"

int main(int argc, char** argv) { return zelto_cli::program_entry(argc, argv); }
