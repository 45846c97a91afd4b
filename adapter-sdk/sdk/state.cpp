#include "adapter-sdk/sdk/state.h"

#include <set>

#include "goutils/unicode/unicode.h"

namespace sdk {

namespace {

// Keeps, in their order, the entries whose lower-case text is not among the lower-case keys.
template <class V, class TextOf>
void removeMatching(std::vector<V>& queue, const std::vector<V>& keys, TextOf textOf) {
  if (keys.empty()) return;
  std::set<std::string> lowered;
  for (const V& k : keys) lowered.insert(goutils::unicode::ToLower(textOf(k)));
  std::vector<V> kept;
  kept.reserve(queue.size());
  for (V& entry : queue) {
    if (!lowered.contains(goutils::unicode::ToLower(textOf(entry)))) kept.push_back(std::move(entry));
  }
  queue = std::move(kept);
}

}  // namespace

void dequeStages(std::vector<std::string>& queue, const std::vector<std::string>& names) {
  removeMatching(queue, names, [](const std::string& s) -> const std::string& { return s; });
}

void dequeAdapters(std::vector<goutils::reflect::RawJSON>& queue,
                   const std::vector<goutils::reflect::RawJSON>& values) {
  removeMatching(queue, values,
                 [](const goutils::reflect::RawJSON& v) -> const std::string& { return v.text; });
}

goutils::Status parseStructTagsFromState(AdapterModel&, goutils::reflect::Ref) {
  return goutils::Fail(goutils::Error::New("model generation is not available yet"));
}

}  // namespace sdk
