#include <algorithm>

#include "adapter-sdk/apiclient/internal/upload.h"
#include "adapter-sdk/apiclient/url.h"
#include "goutils/quote/quote.h"

namespace apiclient {

using goutils::Error;
using goutils::Fail;
using goutils::Quote;
using goutils::Result;

Result<std::pair<std::string, std::string>> splitURL(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error().Wrap("error while parsing url"));
  if (parsed->path.empty()) return std::pair<std::string, std::string>{"", std::string(url)};
  // The path is taken where the parser found it, after the scheme and the authority: a search
  // for its text could match inside the authority ("http://b/b").
  size_t begin = parsed->scheme.empty() ? 0 : parsed->scheme.size() + 1;
  std::string_view rest = url.substr(begin);
  if (rest.starts_with("//") && (!parsed->scheme.empty() || !rest.starts_with("///"))) {
    begin = std::min(url.size(), url.find_first_of("/?#", begin + 2));
  }
  std::string_view tail = url.substr(begin);
  const bool literal = tail.starts_with(parsed->path) &&
                       (tail.size() == parsed->path.size() || tail[parsed->path.size()] == '?' ||
                        tail[parsed->path.size()] == '#');
  if (!literal) {
    return Fail(Error::Newf(
        "error while splitting url: the path {} is not written literally in the url",
        Quote(parsed->path)));
  }
  return std::pair<std::string, std::string>{std::string(url.substr(0, begin)), std::string(tail)};
}

}  // namespace apiclient
