#pragma once
// The listener interfaces of file transfer over HTTP: the upload listener
// (told by RCS::FtHttpUploader) and the download listener (told once by a
// FileProgressiveDownload when it ends). Both are implemented by the file
// transfer manager.
//
// Threads: the socket-queue thread (HTTP events), the timer thread (retries)
// or the caller's thread (cancel, quit).
#include <cstdint>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"

namespace RCS {

class FtHttpUploadListener : public virtual RefCounter {
 public:
  ~FtHttpUploadListener() override = default;
  virtual void onUploadFailed(const SAL::aString& transferId, int32_t code) = 0;
  virtual void onUploadStart(const SAL::aString& transferId) = 0;
  virtual void onUploadProgress(const SAL::aString& transferId, uint64_t bytes, uint64_t size) = 0;
  virtual void onUploadCompleted(const SAL::aString& transferId) = 0;
};

class FtHttpDownloadListener : public virtual RefCounter {
 public:
  ~FtHttpDownloadListener() override = default;
  virtual void onDownloadCompleted(const SAL::aString& transferId) = 0;
};

// The file-info document of file transfer over HTTP.
constexpr const char* kFtHttpContentType = "application/vnd.gsma.rcs-ft-http+xml";
constexpr const char* kFtHttpNamespace = "urn:gsma:params:xml:ns:rcs:rcs:fthttp";

// Reads the decimal digits at the start of text (leading blanks skipped);
// false when there is no digit or the number does not fit 64 bits. end (when
// given) points after the digits.
inline bool ftHttpReadDecimal(const char* text, uint64_t& out, const char** end = nullptr) {
  out = 0;
  if (!text) return false;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return false;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint64_t digit = uint64_t(*text - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  if (end) *end = text;
  return true;
}

}  // namespace RCS
