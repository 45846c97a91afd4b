// Runs the greeter's body once under the in-memory runtime and checks what it did and logged.
// Prints the captured log; exits 0 when every check holds.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/mocks.h"
#include "greeter.h"

namespace {

// Lets the mock runtime drive Greet over a prepared state, then reads the exit code, saved state,
// stages, log and model back from that runtime. A failed Expect only counts in `failures` and
// carries on, so one run can report several mismatches before main turns the count into its exit
// code.
int failures = 0;

void Expect(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  sdk::SetArgs(argc, argv);
  greeter::State input;
  input.Greeting.Name = "Ada Lovelace";
  input.Greeting.Endpoint = "https://greeter.example.com/api/";
  input.Greeting.Token = "greeter-token";

  // The runtime gets its own copy, so `input` never shows the results.
  auto runtime = sdk::NewMockAdapterSDK<greeter::State>(std::make_shared<greeter::State>(input));
  {
    // `registered` ends with this block, while `runtime` lives on for the checks below.
    sdk::ScopedMockSDK<greeter::State> registered(runtime);
    sdk::New<greeter::State>("Greeter", "ConfiguredExecutable")->Run(greeter::Greet);
  }

  std::vector<std::string> logs = runtime->GetLogger()->GetLogs();
  for (const std::string& line : logs) std::printf("captured: %s", line.c_str());

  const greeter::greeting& out = runtime->GetSavedData()->Greeting;
  Expect(runtime->GetExitCode() == 0, "exit code 0");
  Expect(out.Message == "Hello, Ada Lovelace!", "message written: " + out.Message);
  // The endpoint's trailing slash matters: /api/ plus greetings/... keeps the api segment, whereas
  // a base of /api would resolve to /greetings/...
  Expect(out.Page == "https://greeter.example.com/api/greetings/Ada%20Lovelace",
         "page resolved against the endpoint: " + out.Page);
  Expect(runtime->GetStages() == std::vector<std::string>{"greeted"}, "stage queued");
  // The size test comes first so that logs[0] is not read from an empty vector.
  Expect(logs.size() == 1 &&
             logs[0].find("INFO: greeted Ada Lovelace at https://greeter.example.com/api/"
                          "greetings/Ada%20Lovelace") != std::string::npos,
         "one info line captured");

  auto [model, status] = runtime->GetModel();
  Expect(status.has_value(), "model made without error");
  Expect(model.Config.In == std::vector<std::string>{"greeting.name", "greeting.endpoint",
                                                     "greeting.token"},
         "model inputs");
  Expect(model.Model.count("greeting.token") == 1 && model.Model["greeting.token"].IsSensitive,
         "token is sensitive");
  return failures == 0 ? 0 : 1;
}
