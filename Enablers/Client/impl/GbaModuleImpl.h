#pragma once
// GbaModuleImpl: GBA bootstrapping with the operator's bootstrapping server
// (BSF): an HTTP GET answered with HTTP Digest AKA on the credentials of the
// client's stack identity, then the B-TID and key lifetime read from the
// final answer. The result, the key-material record (B-TID, expiry, the 32
// bytes CK || IK the AKA exchange left for the BSF realm), goes to the
// listener; requests within the lifetime are answered from it at once.
//
// The BSF address is the setting "BSF.URL" (no host is built in); a bare
// host name gets "https://" in front.
//
// Threads: fetchBsfKeyMaterial runs on the caller's thread, HTTP answers on
// the socket-queue thread. m_lock guards the run state, the transaction and
// the key-material record; the listener is called outside it.
#include <cstddef>
#include <cstdint>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/Uri.h"

namespace SIP {

// What the module uses of the SIP client (SIP::SIPClient has both
// operations with these signatures).
class GbaClient : public virtual RefCounter {
 public:
  ~GbaClient() override = default;
  virtual SAL::SmartPtr<HTTPTransport> getHTTPTransport() = 0;
  virtual SAL::SmartPtr<SIPStackIdentity> getIdentity() = 0;
};

// The result of a bootstrap.
struct GbaKeyMaterial {
  SAL::aString bTid;
  int64_t expiry = 0;  // ms since 1970
  SAL::aString ks;     // 32 bytes, never logged
};

// Told the outcome of fetchBsfKeyMaterial, exactly once per fetch: on the
// caller's thread (stored record, refusals) or the socket-queue thread.
class GbaListener : public virtual RefCounter {
 public:
  ~GbaListener() override = default;
  virtual void onGbaKeyMaterial(const GbaKeyMaterial& keyMaterial) = 0;
  virtual void onGbaFailure(int code) = 0;
};

class GbaModule : public virtual RefCounter {
 public:
  // Failure codes.
  static constexpr int kFailed = -1;         // attempts exhausted or no usable answer
  static constexpr int kNoBsfAddress = -3;   // "BSF.URL" missing or invalid
  static constexpr int kBusy = -4;           // a bootstrap is already running
  static constexpr int kNoClient = -5;       // client, HTTP transport or identity missing

  virtual void setListener(GbaListener* listener) = 0;
  virtual SAL::SmartPtr<GbaListener> getListener() = 0;
  virtual bool hasListener() = 0;
  ~GbaModule() override = default;
  virtual void fetchBsfKeyMaterial() = 0;
};

class GbaModuleImpl : public GbaModule, public HTTPResponseListener {
 public:
  // Stores itself into the client's holder; takes the client's HTTP transport.
  GbaModuleImpl(SAL::SmartPtr<GbaModuleImpl>& holder, GbaClient* client);
  ~GbaModuleImpl() override;

  void setListener(GbaListener* listener) override;
  SAL::SmartPtr<GbaListener> getListener() override;
  bool hasListener() override;
  void fetchBsfKeyMaterial() override;

  // The BSF address from "BSF.URL"; true when usable.
  bool initUrl();
  // 0 when a request went out, else a failure code.
  int runNextRequest();
  void myFailure(bool retry);
  // Stops a running request without telling the listener; the run ends.
  void cancel();
  // cancel, then drops the listener, the client and the transport.
  void shutdown();
  bool parseFinalResponse(const SAL::aString& body);

  // The largest BootstrappingInfo document read (a real one is a few
  // hundred bytes); it nests at most SAL::kXmlMaxDepth deep.
  static constexpr size_t kMaxBootstrappingInfoBytes = 64 * 1024;

  // The B-TID and the lifetime (ms since 1970) of a BootstrappingInfo
  // document; only "btid" and "lifetime" among the root's children are read,
  // without regard to namespaces. False (logged) when either is unusable, or
  // when the document is refused for its size or nesting.
  static bool readBootstrappingInfo(const SAL::aString& body, SAL::aString& bTid, int64_t& expiry);

  // HTTPResponseListener (socket-queue thread).
  int onHTTPResponse(HTTPMessage& request, HTTPMessage& response) override;
  void onHTTPError(HTTPMessage& request) override;

  // Diagnostics and tests.
  GbaKeyMaterial getKeyMaterial();
  bool isBusy();
  Uri getBsfUri();

 private:
  SAL::SmartPtr<GbaClient> getClient();
  void report(int code);

  SAL::Mutex m_lock;
  SAL::SmartPtr<GbaListener> m_listener SAL_GUARDED_BY(m_lock);
  Uri m_bsfUri SAL_GUARDED_BY(m_lock);  // set once, by the first successful initUrl
  SAL::SmartPtr<HTTPTransaction> m_transaction SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<GbaClient> m_client SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<HTTPTransport> m_httpTransport SAL_GUARDED_BY(m_lock);
  SAL::aString m_bTid SAL_GUARDED_BY(m_lock);
  int64_t m_expiry SAL_GUARDED_BY(m_lock) = 0;
  SAL::aString m_ks SAL_GUARDED_BY(m_lock);
  bool m_challenged SAL_GUARDED_BY(m_lock) = false;
  bool m_busy SAL_GUARDED_BY(m_lock) = false;
  int32_t m_attempts SAL_GUARDED_BY(m_lock) = 0;
  SAL::aString m_realm SAL_GUARDED_BY(m_lock);
  int32_t m_bsfNameSource = 0;  // 0: no derived BSF name
  // Counts requests, so that a send that returns after its answer was
  // already handled does not overwrite the newer transaction.
  uint32_t m_requestSeq SAL_GUARDED_BY(m_lock) = 0;
};

}  // namespace SIP
