/*
 * Passes the command-line arguments to the SDK first, then builds the adapter and runs
 * uploadArtifacts through it.
 */
#include "adapter-sdk/sdk/adapter.h"
#include "quendra-artifacts-uploader/state.h"
#include "quendra-artifacts-uploader/workflow.h"

int main(int argc, char** argv) {
  sdk::SetArgsFromMain(argc, argv);
  sdk::New<uploader::State>("Quendra Artifacts Uploader", "ConfiguredExecutable")
      ->Run(uploader::uploadArtifacts);
}
