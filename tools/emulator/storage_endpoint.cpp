/*
 * Receives the upload of one registered artifact and answers as the storage behind a signed URL
 * would. Under the lock it looks the artifact up, checks the request and takes the scripted
 * answer; the body is then streamed without the lock, hashed and kept on disk or in memory. Only
 * an upload that ends with status 200 is stored, and the lock is taken again to record it on the
 * artifact.
 */
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tools/emulator/internal/exchange.h"

namespace emulator {

using nlohmann::json;

void Emulator::Upload(Exchange& x, const std::string& encodedId,
                      const httplib::ContentReader& reader) {
  const auto& req = x.req;
  auto id = PercentDecode(encodedId, false);
  if (id) x.entry["artifactId"] = Clip(*id);

  // Decide what can be decided before the body arrives; the body is read in any case.
  std::string refusal;
  int refusalStatus = 0;
  StorageAnswer answer;
  std::string fileHash;
  int64_t fileSize = 0;
  size_t attempt = 0;
  {
    std::lock_guard lock(mu_);
    auto it = id ? artifacts_.find(*id) : artifacts_.end();
    if (it == artifacts_.end()) {
      refusalStatus = 404;
      refusal = "NoSuchKey: no artifact was registered under this URL";
    } else if (x.query != it->second.signedQuery) {
      refusalStatus = 403;
      refusal = "SignatureDoesNotMatch: the query is not the one of the signed URL";
    } else if (req.has_header("Api-Token") || req.has_header("Authorization")) {
      refusalStatus = 400;
      refusal = "InvalidRequest: an upload to a signed URL must not carry the access token";
    } else if (req.is_multipart_form_data()) {
      refusalStatus = 400;
      refusal = "InvalidRequest: the upload must be the raw file, not a multipart form";
    } else {
      Artifact& a = it->second;
      // Counted only after the checks above pass, so a refused request uses up no scripted storage
      // answer. The first accepted attempt is number 1 and picks with 0, the first entry of the
      // list.
      attempt = ++a.attempts;
      size_t used = attempt - 1;
      if (a.script) answer = Pick(a.script->storage, used);
      fileHash = a.fileHash;
      fileSize = a.fileSize;
    }
  }
  if (refusalStatus != 0) {
    Drain(req, reader);
    x.Text(refusalStatus, refusal);
    return;
  }
  x.entry["attempt"] = attempt;

  const bool toDisk = !options_.storeDir.empty();
  const auto finalPath = options_.storeDir / *id;
  // The attempt number keeps overlapping uploads of one artifact in separate part files; the final
  // name appears only through the rename below.
  const auto partPath = options_.storeDir / fmt::format("{}.part{}", *id, attempt);
  std::ofstream out;
  if (toDisk) {
    out.open(partPath, std::ios::binary | std::ios::trunc);
    if (!out) {
      Drain(req, reader);
      x.Text(500, "InternalError: the emulator cannot create its store file");
      return;
    }
  }
  MD5 md5;
  uint64_t bytes = 0;
  std::string kept;
  bool keptWhole = true;
  bool storeFailed = false;
  bool complete = reader([&](const char* data, size_t n) {
    md5.Update(data, n);
    bytes += n;
    if (toDisk) {
      if (!storeFailed && !out.write(data, static_cast<std::streamsize>(n))) storeFailed = true;
    } else if (keptWhole && kept.size() + n <= options_.memoryLimit) {
      kept.append(data, n);
    } else {
      // Once the limit is passed nothing more is kept. With a limit of 10 and chunks of 6, 6 and 3
      // bytes, the second chunk clears the buffer, and the flag stops the third from being kept as
      // if it were the whole file.
      keptWhole = false;
      kept.clear();
    }
    // Reading goes on even after a failed write, so the digest and byte count still cover the
    // whole body.
    return true;
  });
  if (toDisk) {
    out.close();
    // Buffered data may reach the disk only on close, so a write error can first show here.
    storeFailed = storeFailed || out.fail();
  }
  const std::string digest = md5.Base64Digest();
  const bool md5Matched = digest == fileHash;
  x.entry["bytes"] = bytes;
  x.entry["md5"] = digest;
  x.entry["md5Matched"] = md5Matched;
  // The sign is tested before the cast, which would turn -1 into a huge unsigned size. The result
  // is only logged and does not change the answer.
  x.entry["sizeMatched"] = fileSize >= 0 && bytes == static_cast<uint64_t>(fileSize);
  x.entry["transfer"] =
      Lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos
          ? "chunked"
          : "length";

  // The order sets which answer wins: a broken transfer or store failure comes before the script,
  // and the script before the hash check. A scripted status other than 200, even 204, leaves the
  // upload unstored.
  int status = 200;
  std::string text;
  if (!complete) {
    status = 400;
    text = "IncompleteBody: the upload ended before its declared end";
  } else if (storeFailed) {
    status = 500;
    text = "InternalError: the emulator cannot write its store file";
  } else if (answer.status != 200) {
    status = answer.status;
    text = answer.body;
    x.entry["scripted"] = true;
  } else if (!md5Matched && options_.scenario.rejectHashMismatch) {
    status = 400;
    text = "BadDigest: the uploaded content does not match the registered file hash";
  }

  std::error_code ec;
  if (status == 200 && toDisk) {
    std::filesystem::rename(partPath, finalPath, ec);
    if (ec) {
      status = 500;
      text = "InternalError: the emulator cannot store the upload";
    } else {
      x.entry["stored"] = finalPath.string();
    }
  }
  if (toDisk && status != 200) std::filesystem::remove(partPath, ec);
  if (status == 200) {
    std::lock_guard lock(mu_);
    Artifact& a = artifacts_[*id];
    a.uploaded = true;
    // Drops what an earlier upload left, so content too large for memory is not mistaken for the
    // old bytes.
    a.content.reset();
    if (!toDisk && keptWhole) a.content = std::move(kept);
    if (!toDisk) x.entry["stored"] = keptWhole ? "memory" : "counted only";
  }
  x.Text(status, text);
}

}  // namespace emulator
