/*
 * Repeats an upload attempt until it answers 200, fails outright or returns a status that may not
 * be tried again. The attempt function builds and sends the request; the loop judges only the
 * answer. A refused answer is read and closed before any wait, and its text becomes the error once
 * no retry is left.
 */
#include "adapter-sdk/apiclient/clip.h"
#include "adapter-sdk/apiclient/internal/upload.h"
#include "adapter-sdk/apiclient/internal/url_credentials.h"
#include "goutils/cancel/cancel.h"
#include "goutils/log/exported.h"
#include "goutils/quote/quote.h"

namespace apiclient {

using goutils::Error;
using goutils::Fail;
using goutils::Quote;
using goutils::Result;

namespace {

Result<std::string> readAll(ReadStream& in) {
  StringWriteStream out;
  auto n = copyStream(out, in);
  if (!n) return Fail(n.error());
  return out.Take();
}

}  // namespace

Result<std::shared_ptr<Response>> fileUploader::doWithRetry(const uploadAttempt& attempt) {
  for (int n = 0;;) {
    auto outcome = attempt();
    if (!outcome) return Fail(outcome.error());
    std::shared_ptr<Response> resp = *outcome;
    if (!resp) return Fail(Error::New("the upload attempt returned no response"));
    if (resp->statusCode == 200) return resp;

    Result<std::string> text = resp->body ? readAll(*resp->body) : std::string();
    resp->Close();
    if (!text) return Fail(text.error().Wrap("error reading error response from upload failure"));

    const int status = resp->statusCode;
    const bool retryable = status == 429 || status == 502 || status == 503 || status == 504;
    // n counts the retries made, so a maxRetryCount of 3 allows four attempts, and 0 allows one.
    if (retryable && n < maxRetryCount) {
      ++n;
      // n was just raised, so the waits grow by one unit: 30, 60 and 90 seconds for a 30-second
      // unit.
      if (!goutils::cancel::SleepFor(retryTimeDuration * n)) {
        return Fail(Error::Newf("retrying uploading file {}: the run was cancelled", Quote(file)));
      }
      goutils::log::Warnf("retrying uploading file {}: returned status code {}", Quote(file),
                          status);
      continue;
    }
    // The credentials go first: a cut could leave part of one behind. A body of megabytes
    // would become a log line of megabytes.
    return Fail(Error::New(ClipForMessage(withoutURLCredentials(std::move(*text), url))));
  }
}

}  // namespace apiclient
