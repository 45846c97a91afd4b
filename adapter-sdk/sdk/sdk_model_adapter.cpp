// An adapter whose state record has a model, for the tests of model mode.

#include <string>

#include "adapter-sdk/sdk/adapter.h"

namespace {

namespace reflect = goutils::reflect;

// The model walk looks for a method named after the field plus "Desc". Report has none, so it
// enters the model with an empty description and the walk logs a warning instead of failing.
struct serverInfo {
  std::string URL;
  std::string Token;
  std::string Report;

  std::string URLDesc() const { return "Base URL of the <server> & its API"; }
  std::string TokenDesc() const { return "Access token"; }

  static void Describe(reflect::RecordBuilder<serverInfo>& r) {
    r.Name("main.serverInfo")
        .Field("URL", &serverInfo::URL, R"(json:"url" state:"in")")
        .Field("Token", &serverInfo::Token, R"(json:"token" state:"in,sensitive")")
        .Field("Report", &serverInfo::Report, R"(json:"report" state:"out")")
        .Method("URLDesc", &serverInfo::URLDesc)
        .Method("TokenDesc", &serverInfo::TokenDesc);
  }
};

// Server has no state tag, so the walk goes into the record and its tagged fields become the
// resources: server.url and server.token under "in", server.report under "out". A field of a leaf
// type placed directly here would be refused.
struct modelData {
  serverInfo Server;
  static void Describe(reflect::RecordBuilder<modelData>& r) {
    r.Name("main.modelData").Field("Server", &modelData::Server, R"(json:"server")");
  }
};

}  // namespace

int main(int argc, char** argv) {
  sdk::SetArgsFromMain(argc, argv);
  sdk::New<modelData>("Model Adapter", "ConfiguredExecutable")
      ->Run([](sdk::SDKState<modelData>&, modelData&) { return 0; });
  return 0;
}
