// Status codes: parsing, the class tests and the standard reason texts.
#include "SIP/Types/StatusCode.h"

#include <cerrno>
#include <cstdlib>

namespace SIP {

// Turns response text into a status code and a status code back into text. parse clears m_code
// before it looks at the text, so a null or rejected text leaves the object unset instead of
// holding its former code. The reason lookup depends on nothing but its argument, so it also
// serves numbers that were never stored in an object.
bool StatusCode::parse(const char* text) {
  m_code = 0;
  if (!text) return false;
  // strtol leaves errno alone on success, so an ERANGE left by an earlier call would otherwise
  // reject a good code.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The last test catches numbers that become valid only by narrowing: with a 64-bit long,
  // 4294967496 turns into 200 as an int, passes isValidCode, and is rejected because 200 differs
  // from the value read.
  if (end == text || errno == ERANGE || !isValidCode(int(value)) || value != long(int(value))) return false;
  m_code = int(value);
  return true;
}

aString StatusCode::toString() const {
  aString text;
  text.format("%d", m_code);
  return text;
}

// The result is a string literal, never null, and must not be freed. Codes 406 and 606 share one
// text, so a text can't be mapped back to its code.
const char* StatusCode::getReasonPhrase(int code) {
  switch (code) {
    case -1: return "Timeout";
    case 0: return "Invalid";
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 199: return "Early Dialog Terminated";
    case 200: return "OK";
    case 202: return "Accepted";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 412: return "Conditional Request Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Timeout";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 580: return "Precondition Failure";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: return "";
  }
}

}  // namespace SIP
