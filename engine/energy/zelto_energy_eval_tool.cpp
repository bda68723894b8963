// The energy evaluation developer program: measures music files with the v5
// estimator (or replays a revision-2 report) and writes a new JSON report.
#include "energy/zelto_energy_v5.hpp"

int main(int argc, char** argv) { return zelto_energy_v5::main(argc, argv); }
