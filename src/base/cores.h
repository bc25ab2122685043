// How many cores this process may run on.
#ifndef VESKO_BASE_CORES_H_
#define VESKO_BASE_CORES_H_

namespace vesko {

// The cores the process is allowed to run on (its CPU affinity, as set by
// taskset, a container or a service manager), at least 1. Pools size
// themselves by this rather than by the machine's core count: a process
// held to two cores of a large machine that started a thread per core
// would only make its threads wait for each other.
unsigned UsableCores();

}  // namespace vesko

#endif  // VESKO_BASE_CORES_H_
