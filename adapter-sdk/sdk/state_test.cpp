/*
 * Runs the remove and append operations on the two queues of a state record, stages and adapters.
 * Each row starts from a fresh record, removes first, appends second and compares the whole list,
 * so order and duplicates count.
 */
#include "adapter-sdk/sdk/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sdk {
namespace {

using goutils::reflect::RawJSON;

// Fills the type parameter of the state record; it describes a name and no fields, since only the
// queues are looked at here.
struct emptyData {
  static void Describe(goutils::reflect::RecordBuilder<emptyData>& r) { r.Name("main.emptyData"); }
};

TEST(QueueTest, StageOperations) {
  using Stages = std::vector<std::string>;
  struct Case {
    std::string name;
    Stages start, dequeue, queue, want;
  };
  // One name removes every entry that matches it: SCAN takes out both Scan and scan. Appending
  // does not look for duplicates, so the Report that stayed is joined by a second one.
  const Case cases[] = {
      {"every case variant goes",
       {"Scan", "scan", "Report"},
       {"SCAN"},
       {"Report"},
       {"Report", "Report"}},
      {"no names remove nothing", {"a", "b"}, {}, {}, {"a", "b"}},
      {"unmatched names are ignored", {"a"}, {"b", ""}, {}, {"a"}},
      {"all removed", {"a", "A"}, {"a"}, {}, {}},
      {"full Unicode case", {"ÄRGER", "Ωmega", "x"}, {"ärger", "ωMEGA"}, {}, {"x"}},
      {"duplicates among names stay", {}, {}, {"b", "a", "b"}, {"b", "a", "b"}},
      {"only whole entries match", {"scan-sast"}, {"scan"}, {}, {"scan-sast"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stateFile<emptyData> state;
    state.Stages = c.start;
    SDKState<emptyData>& queues = state;
    queues.DeQueStages(c.dequeue);
    queues.QueueUpStages(c.queue);
    EXPECT_EQ(state.Stages, c.want);
  }
}

TEST(QueueTest, AdapterOperationsCompareTextNotValue) {
  using Adapters = std::vector<RawJSON>;
  struct Case {
    std::string name;
    Adapters start, dequeue, queue, want;
  };
  // Entries are compared as text, ignoring case, and are not parsed: one missing space keeps an
  // entry in the queue, and {bad is appended as it is.
  const Case cases[] = {
      {"spacing differs",
       {{R"({"name": "x"})"}},
       {{R"({"name":"x"})"}},
       {},
       {{R"({"name": "x"})"}}},
      {"same text in other case",
       {{R"({"name": "x"})"}, {"1"}},
       {{R"({"NAME": "X"})"}},
       {},
       {{"1"}}},
      {"member order differs",
       {{R"({"a":1,"b":2})"}},
       {{R"({"b":2,"a":1})"}},
       {},
       {{R"({"a":1,"b":2})"}}},
      {"appended unchanged, unchecked",
       {{"1"}},
       {},
       {{" {\"a\" : 1} "}, {"{bad"}},
       {{"1"}, {" {\"a\" : 1} "}, {"{bad"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stateFile<emptyData> state;
    state.Adapters = c.start;
    SDKState<emptyData>& queues = state;
    queues.DeQueAdapters(c.dequeue);
    queues.QueueUpAdapters(c.queue);
    EXPECT_EQ(state.Adapters, c.want);
  }
}

}  // namespace
}  // namespace sdk
