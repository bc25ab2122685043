// The vesko executable: one run is one command of the command tree.
#include "base/heap.h"
#include "cmd/root.h"
#include "lexota/models/embedded.h"

int main(int argc, char** argv) {
  // Before any thread starts: a few allocator arenas instead of one per
  // busy thread, so that freed memory is found again and can be handed back.
  vesko::LimitHeapArenas();
  // The language models travel inside the program: without them every
  // document would be stored with the language "unknown".
  lexota::RegisterEmbeddedModels();
  return vesko::cmd::Main(argc, argv);
}
