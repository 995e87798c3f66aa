// fuzz-links: siptypes
// Feeds arbitrary bytes to the URI parser of every URI class, then exercises
// the rebuilt texts, the key functions and the setters on the result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "SIP/Types/Uri.h"

namespace {

template <class U>
void exercise(const char* data, int size) {
  U uri;
  const bool ok = uri.parse(data, size);
  (void)uri.hashKey();
  (void)uri.hashText();
  (void)uri.getAddress(true);
  (void)uri.getResource();
  (void)uri.getFileName();
  (void)uri.getEncodedUrl();
  (void)uri.getParameter("tag");
  if (!ok) return;

  // The texts the URI writes parse again without trouble.
  U again(uri.getNameAddrText());
  U fromText(uri.getUriText());
  (void)again.isEqualAddress(fromText);
  U copy(uri);
  copy.setUriParameter("transport", "tcp");
  copy.setHdrParameter("+sip.instance", aString(data, size > 32 ? 32 : size));
  copy.setUser(aString(data, size > 16 ? 16 : size));
  copy.removeParameter("transport");
  (void)copy.isEqualAddress(uri);
  (void)copy.matches(uri);
  U assigned;
  assigned = copy;
  assigned.swap(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const int n = int(size);
  exercise<SIP::Uri>(text, n);
  exercise<SIP::SipUri>(text, n);
  exercise<SIP::HttpUri>(text, n);
  exercise<SIP::MsrpUri>(text, n);

  SIP::HttpUri url;
  url.setFromUrl(aString(text, n));
  (void)SIP::Uri::urlDecode(text, n, true);
  (void)SIP::Uri::urlEncode(text, n, true);
  return 0;
}
