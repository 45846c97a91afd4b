#pragma once
// The greeter adapter: reads a name and a service address from the state, writes a greeting and
// the address of the greeting page back. Its state record carries state annotations, so the
// runtime can make its model (--model).

#include <string>

#include "adapter-sdk/apiclient/url.h"
#include "adapter-sdk/sdk/adapter.h"
#include "goutils/log/exported.h"
#include "goutils/reflect/reflect.h"

namespace greeter {

namespace reflect = goutils::reflect;

struct greeting {
  std::string Name;
  std::string Endpoint;
  std::string Token;
  std::string Message;
  std::string Page;

  std::string NameDesc() const { return "Who to greet"; }
  std::string EndpointDesc() const { return "Base URL of the greeting service"; }
  std::string TokenDesc() const { return "Access token of the greeting service"; }
  std::string MessageDesc() const { return "The greeting"; }
  std::string PageDesc() const { return "URL of the greeting page"; }

  static void Describe(reflect::RecordBuilder<greeting>& r) {
    r.Name("main.greeting")
        .Field("Name", &greeting::Name, R"(json:"name" state:"in")")
        .Field("Endpoint", &greeting::Endpoint, R"(json:"endpoint" state:"in")")
        .Field("Token", &greeting::Token, R"(json:"token,omitempty" state:"in,sensitive")")
        .Field("Message", &greeting::Message, R"(json:"message,omitempty" state:"out")")
        .Field("Page", &greeting::Page, R"(json:"page,omitempty" state:"out")")
        .Method("NameDesc", &greeting::NameDesc)
        .Method("EndpointDesc", &greeting::EndpointDesc)
        .Method("TokenDesc", &greeting::TokenDesc)
        .Method("MessageDesc", &greeting::MessageDesc)
        .Method("PageDesc", &greeting::PageDesc);
  }
};

struct State {
  greeting Greeting;
  static void Describe(reflect::RecordBuilder<State>& r) {
    r.Name("main.State").Field("Greeting", &State::Greeting, R"(json:"greeting")");
  }
};

/// The adapter body: 0 when the greeting was written, 1 when the endpoint is no URL.
inline int Greet(sdk::SDKState<State>& queues, State& state) {
  namespace log = goutils::log;
  auto base = apiclient::ParseURL(state.Greeting.Endpoint);
  if (!base) {
    log::Errorf("endpoint {}: {}", state.Greeting.Endpoint, base.error().Message());
    return 1;
  }
  auto page = apiclient::ParseURL("greetings/" + apiclient::PathEscape(state.Greeting.Name));
  state.Greeting.Page = base->ResolveReference(*page).String();
  state.Greeting.Message = "Hello, " + state.Greeting.Name + "!";
  log::Infof("greeted {} at {}", state.Greeting.Name, state.Greeting.Page);
  queues.QueueUpStages({"greeted"});
  return 0;
}

}  // namespace greeter
