// The storage tests' fault-injecting file system, for the close crash test.
#include "storage/sim_disk.cpp"  // NOLINT: one definition in this executable
