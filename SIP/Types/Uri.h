#pragma once
// SIP::Uri: the address value of the whole system. One class parses and
// prints every scheme the stack meets (sip, sips, tel, http, https, msrp,
// msrps, rtmp, rtmpt, rtsp, urn:service and others): request URIs, From /
// To / Contact / Route addresses, MSRP paths and HTTP(S) URLs.
//
// A URI keeps its parts (display name, scheme, user, password, host, port,
// path, URI parameters, header parameters, headers) and two rebuilt texts:
//  - the URI text: the URI alone ("sip:alice@example.com;transport=tcp");
//  - the name-address text: display name, angle brackets and the header
//    parameters ("\"Alice\" <sip:alice@example.com>;tag=12").
// Every parse and every setter rebuilds both texts, so they always agree with
// the parts; `isValid` reflects the last rebuild.
//
// Subclasses fix the default scheme and the parameter rule: SipUri ("sip"),
// HttpUri ("http", valid only for http/https), MsrpUri ("msrp", valid only
// for msrp/msrps). They add no members, so a container element of a subclass
// is a Uri that behaves as the subclass.
//
// URIs are map keys in two ways: by address (scheme, user, password, host and
// port, without parameters, compared without case; UriAddressKey) and by the
// full URI text (UriTextKey).
//
// A URI is a plain value: not synchronised; copies are independent.
#include <cstdint>
#include <utility>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/Utils/Parameters.h"

namespace SIP {

class Uri {
  SAL_RELOCATABLE(Uri)

 public:
  // Parameter name -> every value of that name, names compared without case.
  // A parameter written without "=" has one empty value.
  typedef SAL::ParameterListMap ParameterMap;

  // ---- construction ------------------------------------------------------
  Uri();  // empty, invalid
  explicit Uri(const char* text);
  Uri(const char* text, int length);
  explicit Uri(const aString& text);
  Uri(const Uri& other);
  Uri& operator=(const Uri& other);
  // Takes the other's texts and parameters without copying them; the other
  // is left empty (a move-assigned one holds this one's former value).
  Uri(Uri&& other) noexcept;
  Uri& operator=(Uri&& other) noexcept;
  virtual ~Uri();
  void swap(Uri& other) noexcept;

  // ---- the virtual operations ---------------------------------------------
  // Result of the last parse or rebuild (subclasses also check the scheme).
  virtual bool isValid() const;
  // User and host both non-empty.
  virtual bool hasUserAndHost() const;
  // Whether ";" parameters are parsed for schemes the parser does not decide
  // itself (sip/sips/tel always parse them; http/https/rtmp/rtmpt/rtsp never).
  virtual bool allowsParameters() const;
  // Parses length bytes of text (a URI or a name-address). False for a null
  // or empty text and for malformed input; the URI is cleared first.
  virtual bool parse(const char* text, int length);
  bool parse(const char* text);
  bool parse(const aString& text) { return parse(text.c_str(), text.getLength()); }
  // Parses a header value holding a name-addr or addr-spec (From, To,
  // Contact, Route, ...): as parse, except that parameters after a URI
  // written without angle brackets are header parameters.
  bool parseAddress(const char* text, int length);
  bool parseAddress(const aString& text) { return parseAddress(text.c_str(), text.getLength()); }

  // ---- getters -----------------------------------------------------------
  const aString& getDisplayName() const { return m_displayName; }
  const aString& getScheme() const { return m_scheme; }
  const aString& getUser() const { return m_user; }
  const aString& getPassword() const { return m_password; }
  const aString& getHost() const { return m_host; }
  uint16_t getPort() const { return m_port; }
  const aString& getPath() const { return m_path; }
  const aString& getUriText() const { return m_uriText; }
  const aString& getNameAddrText() const { return m_nameAddrText; }
  const aString& getHeaders() const { return m_headers; }
  const ParameterMap& getUriParameters() const { return m_uriParameters; }
  const ParameterMap& getHdrParameters() const { return m_hdrParameters; }
  bool isLooseRoute() const { return m_looseRoute; }
  // The stored resolved address (see resolveHost), without resolving.
  const SAL::Host& getResolvedAddress() const { return m_resolved; }

  // ---- setters: each rebuilds both texts; an equal value changes nothing ---
  void setDisplayName(const aString& name);
  void setScheme(const aString& scheme);
  void setUser(const aString& user);
  void setPassword(const aString& password);
  void setPath(const aString& path);
  void setPort(uint16_t port);
  void setHeaders(const aString& headers);
  void setLooseRoute(bool looseRoute);
  // Clears the resolved address; a numeric IPv4 or IPv6 host (IPv6 in
  // brackets) becomes the resolved address with the URI's port. No name is
  // ever resolved here.
  void setHost(const aString& host);

  // ---- other operations --------------------------------------------------
  // Every member emptied, port 0, flags false, maps emptied.
  void clear();
  // "urn:service" + user for service URNs; else [scheme ":"] user
  // [":" password] ["@"] host [":" port]. No path, parameters or headers.
  aString getAddress(bool withScheme = true) const;
  // The display name; else for "tel" the host when set; else the user.
  const aString& getUserOrNumber() const;
  // User, host, scheme and path equal without case (port, display name and
  // parameters do not count).
  bool matches(const Uri& other) const;
  bool operator==(const Uri& other) const { return matches(other); }
  bool operator!=(const Uri& other) const { return !matches(other); }
  // User and host equal without case, and equal ports.
  bool sameUserHostPort(const Uri& other) const;

  bool hasUriParameter(const char* name) const;
  bool hasHdrParameter(const char* name) const;
  bool hasParameter(const char* name) const { return hasUriParameter(name) || hasHdrParameter(name); }
  int getUriParameterCount(const char* name) const;
  int getHdrParameterCount(const char* name) const;
  // First value of the name, or the empty text.
  const aString& getUriParameter(const char* name) const;
  // First value of the name, or the default.
  aString getHdrParameter(const char* name, const char* defaultValue = "") const;
  // First URI parameter value, else first header parameter value, else "".
  const aString& getParameter(const char* name) const;
  // getParameter("tag"); true when it is not empty.
  bool getTag(aString& tag) const;
  // Replace every value of the name by the one value, then rebuild.
  void setUriParameter(const aString& name, const aString& value);
  void setHdrParameter(const aString& name, const aString& value);
  // Removes the name from both maps ("lr" also clears the loose-route flag).
  void removeParameter(const char* name);
  // Empty both maps; the number of names removed.
  int clearParameters();
  void clearUriParameters();
  void clearHdrParameters();

  // The resolved address: stored when the host is numeric; a host name is
  // resolved synchronously (blocks) and the result stored. Empty when nothing
  // could be found.
  SAL::Host resolveHost();
  // What resolveHost would give when it needs no resolver (an address stored
  // already, a numeric host or no host): true with that address in `out`,
  // without changing the URI. False when only a lookup of the name can tell.
  bool addressWithoutLookup(SAL::Host& out) const;
  // host := the address text (IPv6 in brackets), port := its port.
  void setHostAddress(const SAL::Host& address);

  bool isIPv6Host() const;
  bool isTel() const;
  bool isSip() const;  // "sip" or "sips"
  bool hasHostAndPort() const { return !m_host.isEmpty() && m_port != 0; }
  // sip:anonymous@anonymous.invalid
  void setAnonymous();
  // A copy without display name and without any parameters.
  void toAddressOnly(Uri& out) const;
  // Path, URI parameters (as the URI text writes them), "?" and headers.
  aString getResource() const;
  // The text after the last "/" of getResource (all of it when there is no
  // "/" after its first character).
  aString getFileName() const;

  // Percent-encoding: letters, digits and $-_.!*/~()@:, are kept, and "+"
  // unless plusIsReserved; every other byte becomes %XX. Stops at a zero byte.
  static aString urlEncode(const char* text, int length, bool plusIsReserved);
  // %XX becomes the byte, "+" a blank when plusIsSpace. Stops at a zero byte.
  static aString urlDecode(const char* text, int length, bool plusIsSpace);
  // Decodes the part before "?" ("+" kept) and the query after it ("+" as a
  // blank), then parses the result. The parse result.
  bool setFromUrl(const aString& url);
  // The URI text encoded: "+" kept before "?", encoded in the query.
  aString getEncodedUrl() const;

  // ---- key support -----------------------------------------------------------
  // h = h * 33 + lower-cased byte over getAddress(true).
  uint32_t hashKey() const;
  // The same over the URI text.
  uint32_t hashText() const;
  // getAddress(true) texts equal without case.
  bool isEqualAddress(const Uri& other) const;
  // URI texts equal without case.
  bool isEqualText(const Uri& other) const;

 protected:
  // Rebuilds the URI text, the name-address text and the valid flag.
  void update();
  // The scheme "sip" without rebuilding the texts: for a subclass that sets
  // more fields and then has them built once.
  void assignSipScheme();
  // Subclass default constructors: an empty URI with the given scheme.
  struct WithScheme {};
  Uri(WithScheme, const char* scheme, int length);

 private:
  bool parseWith(const char* text, int length, bool address);
  bool parseImpl(const char* text, int length, bool address);
  void setResolvedFromHost();

  aString m_displayName;
  aString m_scheme;
  aString m_user;
  aString m_password;
  aString m_host;
  uint16_t m_port = 0;
  bool m_looseRoute = false;
  bool m_valid = false;
  aString m_path;
  aString m_uriText;
  aString m_nameAddrText;
  ParameterMap m_uriParameters;
  ParameterMap m_hdrParameters;
  aString m_headers;
  SAL::Host m_resolved;
};

// A SIP address; default scheme "sip".
class SipUri : public Uri {
  SAL_RELOCATABLE(SipUri)

 public:
  SipUri();
  explicit SipUri(const char* text);
  SipUri(const char* text, int length);
  explicit SipUri(const aString& text);
  SipUri(const SipUri& other) : Uri(other) {}
  // Copies any URI (keeping its scheme) and behaves as a SipUri.
  SipUri(const Uri& other) : Uri(other) {}
  SipUri(SipUri&& other) noexcept : Uri(std::move(other)) {}
  SipUri(Uri&& other) noexcept : Uri(std::move(other)) {}
  SipUri& operator=(const SipUri& other) { Uri::operator=(other); return *this; }
  SipUri& operator=(const Uri& other) { Uri::operator=(other); return *this; }
  SipUri& operator=(SipUri&& other) noexcept { Uri::operator=(std::move(other)); return *this; }
  SipUri& operator=(Uri&& other) noexcept { Uri::operator=(std::move(other)); return *this; }
  bool allowsParameters() const override;
};

// An HTTP(S) URL; default scheme "http"; valid only for http and https.
class HttpUri : public Uri {
  SAL_RELOCATABLE(HttpUri)

 public:
  HttpUri();
  explicit HttpUri(const char* text);
  HttpUri(const char* text, int length);
  explicit HttpUri(const aString& text);
  HttpUri(const HttpUri& other) : Uri(other) {}
  HttpUri(const Uri& other) : Uri(other) {}
  HttpUri(HttpUri&& other) noexcept : Uri(std::move(other)) {}
  HttpUri(Uri&& other) noexcept : Uri(std::move(other)) {}
  HttpUri& operator=(const HttpUri& other) { Uri::operator=(other); return *this; }
  HttpUri& operator=(const Uri& other) { Uri::operator=(other); return *this; }
  HttpUri& operator=(HttpUri&& other) noexcept { Uri::operator=(std::move(other)); return *this; }
  HttpUri& operator=(Uri&& other) noexcept { Uri::operator=(std::move(other)); return *this; }
  bool isValid() const override;
  bool allowsParameters() const override;
};

// An MSRP path element; default scheme "msrp"; valid only for msrp and msrps.
class MsrpUri : public Uri {
  SAL_RELOCATABLE(MsrpUri)

 public:
  MsrpUri();
  explicit MsrpUri(const char* text);
  MsrpUri(const char* text, int length);
  explicit MsrpUri(const aString& text);
  MsrpUri(const MsrpUri& other) : Uri(other) {}
  MsrpUri(const Uri& other) : Uri(other) {}
  MsrpUri(MsrpUri&& other) noexcept : Uri(std::move(other)) {}
  MsrpUri(Uri&& other) noexcept : Uri(std::move(other)) {}
  MsrpUri& operator=(const MsrpUri& other) { Uri::operator=(other); return *this; }
  MsrpUri& operator=(const Uri& other) { Uri::operator=(other); return *this; }
  MsrpUri& operator=(MsrpUri&& other) noexcept { Uri::operator=(std::move(other)); return *this; }
  MsrpUri& operator=(Uri&& other) noexcept { Uri::operator=(std::move(other)); return *this; }
  bool isValid() const override;
  bool allowsParameters() const override;
};

// ---- map keys ------------------------------------------------------------------

// URIs as keys by address: parameters, display name and letter case do not
// count ("sip:Bob@Example.com;transport=tcp" is "sip:bob@example.com").
struct UriAddressKey {
  static uint32_t hash(const Uri& key) { return key.hashKey(); }
  static bool equal(const Uri& a, const Uri& b) { return a.isEqualAddress(b); }
};
// URIs as keys by their full URI text, compared without case.
struct UriTextKey {
  static uint32_t hash(const Uri& key) { return key.hashText(); }
  static bool equal(const Uri& a, const Uri& b) { return a.isEqualText(b); }
};

template <class V, class K = SipUri>
using UriAddressMap = SAL::Map<K, V, UriAddressKey>;
template <class V, class K = SipUri>
using UriTextMap = SAL::Map<K, V, UriTextKey>;

// ---- From / To header values -------------------------------------------------------

// Values of the usual shape ([display name] "<sip:" or "<sips:" user "@" host
// [":" port] ... ">" [";" parameters]) are read straight from the text; every
// other value goes through a full SipUri parse, so the results never differ
// from the ones written beside each function.

// The tag of a From or To value: what SipUri(value).getTag() finds (empty
// when there is none).
aString tagOfAddress(const aString& headerValue);
// The value with its tag set: what SipUri(value), setHdrParameter("tag", tag)
// and getNameAddrText() write.
aString addressWithTag(const aString& headerValue, const aString& tag);
// The address alone: what SipUri(value).toAddressOnly(out) gives.
void addressOnlyOf(const aString& headerValue, SipUri& out);

// The map key by address (UriAddressKey) of a From or To value, read from the
// text without building a URI: for looking a value up in a UriAddressMap.
// `read` is false for a value outside the usual shape (the caller then uses
// addressOnlyOf); when true, hash and equals answer what UriAddressKey gives
// for the URI addressOnlyOf makes of the value. The text must outlive the key.
class AddressKeyText {
 public:
  bool read(const aString& headerValue);
  uint32_t hash() const;
  // UriAddressKey::equal(key, the value's address).
  bool equals(const Uri& key) const;

 private:
  template <class S>
  void write(S& sink) const;

  const char* m_scheme = nullptr;
  int m_schemeLength = 0;
  const char* m_user = nullptr;
  int m_userLength = 0;
  const char* m_host = nullptr;
  int m_hostLength = 0;
  uint16_t m_port = 0;
};

// ---- request URIs ------------------------------------------------------------------

// What SipUri(text).isValid() answers; a text of the usual shape ("sip:" or
// "sips:", a host, a port that fits, printable bytes without blanks, quotes
// or brackets) is read straight from the text, without building the URI.
bool isValidSipUriText(const aString& text);

// ---- order by the name a user sees ------------------------------------------------

// Compares the display texts (getUserOrNumber) of two URIs as unsigned bytes:
// the common length decides, else the shorter text comes first. No folding
// of case and no numeric order of digits: "Zoe" before "adam", "+4410"
// before "+449". Negative, 0 or positive.
int compareDisplayText(const Uri& a, const Uri& b);
// "a before b" by compareDisplayText, for sorting arrays of URI pointers
// (SAL::Array<SipUri*>::sort(UriDisplayOrder())); equal texts are in no
// particular order after the sort.
struct UriDisplayOrder {
  bool operator()(const Uri* a, const Uri* b) const { return compareDisplayText(*a, *b) < 0; }
};

// ---- arrays of URIs ----------------------------------------------------------------

// Index of the first element whose address equals the URI's (isEqualAddress),
// -1 when none.
template <class T>
int findUriByAddress(const SAL::Array<T>& uris, const Uri& uri, int start = 0) {
  return uris.findIf([&uri](const T& element) { return element.isEqualAddress(uri); }, start);
}
// Removes the first element whose address equals the URI's; false when none.
template <class T>
bool removeUriByAddress(SAL::Array<T>& uris, const Uri& uri) {
  const int index = findUriByAddress(uris, uri);
  return index >= 0 && uris.removeAt(index);
}

}  // namespace SIP
