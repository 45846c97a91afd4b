/*
 * Passes the command line to the SDK before running Greet.
 */
#include "greeter.h"

int main(int argc, char** argv) {
  sdk::SetArgs(argc, argv);
  sdk::New<greeter::State>("Greeter", "ConfiguredExecutable")->Run(greeter::Greet);
}
