// The storage tests' fault-injecting file system, for the snapshot crash tests.
#include "storage/sim_disk.cpp"  // NOLINT: one definition in this executable
