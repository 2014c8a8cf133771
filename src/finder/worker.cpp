#include "finder/worker.hpp"

namespace tarnwick::finder {

// Placeholder until the worker loop lands: the thread ends at once.
void run_worker_thread(WorkerStart start) { (void)start; }

}  // namespace tarnwick::finder
