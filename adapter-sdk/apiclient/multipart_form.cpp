/*
 * Builds the form of an upload as one string in memory, so its full size is known before it is
 * read. The file is opened and checked first, then the file part, the fields and the extra parts
 * go through one MultipartWriter, and the bytes end up behind a progress reader. A step that fails
 * on the way returns at once, and form errors name the file, field or header concerned.
 */
#include "adapter-sdk/apiclient/internal/upload.h"
#include "goutils/pathx/pathx.h"
#include "goutils/quote/quote.h"

namespace apiclient {

using goutils::Error;
using goutils::Fail;
using goutils::Quote;
using goutils::Result;

namespace {

// A header set as a message shows it: map["Name":["value" ...] ...].
std::string quoteHeaderSet(const MIMEHeader& header) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : header) {
    if (!first) out += ' ';
    first = false;
    out += Quote(name) + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      out += Quote(values[i]);
    }
    out += ']';
  }
  return out + "]";
}

}  // namespace

Result<multipartBody> fileUploader::createMultipartBody() {
  auto opened = fileStream::Open(file);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<fileStream> in = *opened;  // the last owner: closed when this returns
  // The check takes the open stream, not the path, so it judges the same file that is copied
  // below.
  if (goutils::Status same = checkExpectedFile(*in); !same) return Fail(same.error());

  StringWriteStream form;
  MultipartWriter w(form);
  auto part = createFormFileFunc(w, "file", goutils::pathx::BaseName(file));
  if (!part) return Fail(part.error().Wrapf("error creating form data for file {}", file));
  if (auto n = copyFunc(**part, *in); !n) {
    return Fail(n.error().Wrapf("error copying file part for file {}", file));
  }
  // The map yields fields in ascending name order, whatever order they were added in.
  for (const auto& [name, value] : multipartFields) {
    if (auto st = w.WriteField(name, value); !st) {
      return Fail(st.error().Wrapf("error writing multipart field {}", Quote(name)));
    }
  }
  for (const auto& extra : multiparts) {
    auto fail = [&](const Error& e) {
      return Fail(e.Wrapf("error creating form part for {}", quoteHeaderSet(extra.header)));
    };
    auto p = w.CreatePart(extra.header);
    if (!p) return fail(p.error());
    // A part without a body still goes out, with its headers and empty content.
    if (!extra.body) continue;
    // Every attempt rebuilds the form, so a body that can go back to its start is sent whole
    // each time.
    if (auto* seekable = dynamic_cast<SeekableStream*>(extra.body.get())) {
      if (auto st = seekable->SeekStart(); !st) return fail(st.error());
    }
    if (auto n = copyFunc(**p, *extra.body); !n) return fail(n.error());
  }
  (void)w.Close();

  std::string bytes = form.Take();
  // Read before the string is moved away. It counts boundaries and headers too, so progress covers
  // the whole form.
  const auto total = static_cast<int64_t>(bytes.size());
  return multipartBody{
      newProgressReader(std::make_shared<BufferStream>(std::move(bytes)), total, progressLogger),
      w.FormDataContentType()};
}

}  // namespace apiclient
