// The vesko executable: one run is one command of the command tree.
#include "cmd/root.h"
#include "lexota/models/embedded.h"

int main(int argc, char** argv) {
  // The language models travel inside the program: without them every
  // document would be stored with the language "unknown".
  lexota::RegisterEmbeddedModels();
  return vesko::cmd::Main(argc, argv);
}
