#pragma once
// RCS::RcseAutoconfig: the RCS auto-configuration client. It fetches the
// operator's provisioning document over HTTP(S), keeps the last accepted
// document per SIM in "autoconfig.db3" (enciphered), applies it through the
// document reader it derives from, revalidates it when it expires and asks
// the user, through the provisioning listener, for the MSISDN, a one-time
// password or the acceptance of an end-user agreement.
//
// Threads: entered from the client's command thread, the socket-queue thread
// (HTTP responses and errors), the DNS resolver's thread, the timer thread of
// the client's timer manager (onTimer) and the threads that report bearer and
// client-state changes. The object takes no lock of its own; the entry points
// follow one another (a request, its answer, a timer). State and request kind
// are atomics so that observers on other threads read them safely.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <tinyxml.h>

#include "Enablers/Client/impl/ClientProvisioningImpl.h"
#include "Enablers/Client/impl/MobileTech.h"
#include "Enablers/Client/impl/SIPClient.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Types/Uri.h"

namespace SIP {
struct OperatorInfo;
}

namespace RCS {

// States of the auto-configuration machine (values are logged).
enum AutoconfigState : int32_t {
  AC_NONE = 0,
  AC_DISABLED_PERMANANTELY = 1,
  AC_DISABLED_TEMPORARILY = 2,
  AC_VALID_CONFIG = 3,
  AC_NEED_FIRST_TIME = 4,
  AC_NEED_VALIDATION = 5,
  AC_NEED_EUA_CONFIRMATION = 6,
  AC_NEED_MSISDN = 7,
  AC_NEED_OTP_FIRST_TIME = 8,
  AC_NEED_OTP_VALIDATION = 9,
  AC_DISABLED_RETRY_ON_USER_ACTION = 10,
  AC_DISABLED_DORMANT = 11,
};

// Kinds of request sent to the server.
enum AutoconfigRequest : int32_t {
  AC_REQ_HTTP = 0,
  AC_REQ_HTTPS = 1,
  AC_REQ_IMSI = 2,
  AC_REQ_MSISDN = 3,
  AC_REQ_MSISDN_OTP = 4,
  AC_REQ_IMSI_OTP = 5,
  AC_REQ_SECONDARY = 6,
  AC_REQ_SECONDARY_OTP = 7,
};

// Provisioning failure codes reported to the listener: the client's.
using SIP::ProvisioningFailure;
using SIP::PROV_PROTOCOL_ERROR;
using SIP::PROV_INTERNAL_ERROR;
using SIP::PROV_DISABLED;
using SIP::PROV_NO_CREDENTIALS;
using SIP::PROV_NO_SIMCARD;
using SIP::PROV_TIMED_OUT;
using SIP::PROV_DNS_DOESNT_EXIST;
using SIP::PROV_SSL_CERT_NOT_YET_VALID;
using SIP::PROV_SSL_CERT_HAS_EXPIRED;
using SIP::PROV_SSL_CERT_UNTRUSTED;
using SIP::PROV_SIM_BLACKLISTED;
using SIP::PROV_DEPROVISIONED;
using SIP::PROV_INVALID_PROXY;
using SIP::PROV_TEMPORARILY_SUSPENDED;
using SIP::PROV_DISABLED_RETRY_ON_USER_ACTION;
using SIP::PROV_DORMANT;
using SIP::PROV_INVALID_NUMBER;
using SIP::PROV_TIMEOUT_WAITING_FOR_OTP;
using SIP::PROV_INVALID_OTP;
// The failure the client knows by number only: the radio bearer is needed.
constexpr int32_t PROV_NEED_RADIO_ACCESS = -6;

// The state's name as logged ("UNKNOWN" outside 0 to 11).
const char* autoconfigStateName(int32_t state);

// A country of the operator table with its international calling code (null
// when the numbering metadata has none). The texts are constant.
struct CountryCodePair {
  const char* country;
  const char* callingCode;
};

class RcseAutoconfig : public ClientProvisioningImpl,
                       public SIP::HTTPResponseListener,
                       public SAL::DNSQueryCallback,
                       public MobileTechHandler,
                       public SAL::TimerHandler {
 public:
  // What the owning client lends the object: its timer manager, its
  // technology tracker and its HTTP request time-out. A transport may be
  // given (tests); otherwise init creates one on the default socket queue.
  struct Environment {
    SAL::SmartPtr<SAL::TimerManager> timers;
    SAL::SmartPtr<MobileTech> technology;
    int32_t httpTimeoutMs = 18000;
    SAL::SmartPtr<SIP::HTTPTransport> transport;
  };

  RcseAutoconfig();
  ~RcseAutoconfig() override;

  // Installs the factories of ClientProvisioningImpl::createInstance.
  static void installFactory();

  // ---- binding and lifecycle ------------------------------------------------
  void setEnvironment(const Environment& environment);
  // Binds to the environment and derives the state from the stored
  // configuration of the IMSI (null: the device's IMSI).
  virtual int32_t init(const Environment& environment, const char* imsi);
  int32_t init() override;
  void cancelRequest() override;
  void quit() override;
  int32_t firstTime() override;
  int32_t validate() override;
  void resume() override;
  void onCredentialsFailed() override;
  int32_t wasProvisionedOnce() override;
  int32_t wasProvisionedOnce(bool& out);
  int32_t isValidating() override;
  int32_t getImsMo(SIP::ImsMo& imsMo) override;
  int32_t canReprovision() override { return 1; }
  void expireCurrentDocument() override;
  void resetDisabled() override { resetDisabled(false); }
  void resetDisabled(bool always);
  void disableClient() override { disableClient(-2); }
  void disableClient(int32_t version);
  int32_t resetProvisioningState() override;
  virtual void resetToFirstRequest();
  virtual void getDefaultHosts(SAL::Array<SAL::aString>& hosts);
  virtual int32_t isSimAllowed(const SAL::aString& mccMnc);

  // ---- user answers ---------------------------------------------------------
  void onEuaAccepted() override;
  void onEuaRejected() override;
  void disposeSystemMessage() override;
  // Pairs of the countries the user may choose from; result 0, or -1 when
  // the list is empty. The interface form lists country and calling code
  // alternately and answers the result.
  virtual bool getCountryCodes(SAL::Array<CountryCodePair>& codes, int32_t& result);
  int32_t getCountryCodes(SAL::Array<SAL::aString>& codes) override;
  void onInputMsisdn(const SAL::aString& msisdn) override { onInputMsisdn(msisdn, nullptr); }
  virtual void onInputMsisdn(const SAL::aString& number, const char* region);
  void onInputOtp(const SAL::aString& otp) override;

  // ---- events from the client -----------------------------------------------
  // MobileTechHandler (the reporting thread).
  void onMobileTechnologyChanged(int32_t technology, bool roaming) override;
  void onAccessNetworkInfoChanged(const SAL::aString&) override {}
  // The client's state changed (client-state listener; the client's threads).
  void onClientStateChange(int32_t oldState, int32_t newState);

  // ---- HTTP, DNS and timers ---------------------------------------------------
  int onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) override;
  void onHTTPError(SIP::HTTPMessage& request) override;
  void onDNSQueryResult(SAL::DNSQuery* query, const SAL::Array<SAL::DNSResult>& results) override;
  void onDNSQueryTimeout(SAL::DNSQuery* query) override;
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;

  // ---- the stored documents (one row per IMSI in "autoconfig.db3") ----------
  static void storePersistent(const TiXmlDocument& document, const char* version, int64_t validity,
                              const char* imsi, int32_t flags);
  static bool loadPersistent(const char* imsi, TiXmlDocument& document, int64_t& validity, SAL::aString& version,
                             int32_t& flags);
  static void updatePersistent(const char* imsi, const char* version);
  static void updateValidity(const char* imsi, int64_t validity);
  static void removePersistent(const char* imsi);
  // The database file's path; the folder (and subfolder) are created.
  static SAL::aString databasePath();
  static void setDatabaseSubfolder(const char* subfolder);
  static SAL::aString getDatabaseSubfolder();
  // The enciphered form of a text (Base64 of IV, ciphertext and tag), and
  // back. False when no usable key is at hand or the data do not decipher.
  static bool acs_encrypt(const std::string& plain, std::string& stored);
  static bool acs_decrypt(const std::string& stored, std::string& plain);

  // ---- the document ---------------------------------------------------------
  // Limits of the documents read: a server's answer (as received), and the
  // stored text, which is printed with indentation and so may be larger
  // than the answer it came from. Both nest at most SAL::kXmlMaxDepth deep.
  static constexpr size_t kMaxAnswerBytes = 1024 * 1024;
  static constexpr size_t kMaxStoredBytes = 16 * 1024 * 1024;
  // An answer's body with every "<parm" written "<param", parsed (encoding
  // as the document declares it) within the answer limits. False, with
  // `error` telling why, when it is refused or does not parse.
  static bool parseAnswer(const SAL::aString& body, TiXmlDocument& document, SAL::aString* error = nullptr);
  static bool getValidityAndVersion(const TiXmlDocument& document, int64_t& validity, SAL::aString& version);
  static bool setValidity(TiXmlDocument& document, int64_t validity);
  static bool setToken(TiXmlDocument& document, const SAL::aString& token);
  static bool readMessage(const TiXmlDocument& document, SIP::ProvisioningMessage& message);
  static bool documentHasSettings(const TiXmlDocument& document);
  static SAL::aString readBrassomaToken(const SAL::aString& body);
  void readAcsToken(const TiXmlDocument& document);
  void onResponse(const TiXmlDocument& document);

  // ---- requests ---------------------------------------------------------------
  void resetUrl();
  SIP::Uri formatNextUrl();
  void runNextRequest();
  bool isNonPsAccess();
  static bool isNetworkAuthRequired(const SIP::HTTPMessage& response);
  static void addQueryParameter(SAL::Array<SAL::aString>& parameters, const char* name, const SAL::aString& value);

  // ---- observers (tests, diagnostics) -----------------------------------------
  int32_t getState() const { return m_state.load(); }
  int32_t getCurrentRequest() const { return m_currentRequest.load(); }
  int32_t getLastFailCode() const { return m_lastFailCode.load(); }
  int64_t getValidity() const { return m_validity; }
  SAL::aString getMsisdn() const { return m_msisdn; }
  SAL::aString getToken() const { return m_token; }
  SAL::aString getVersion() const { return m_version; }
  int32_t getRetryCount() const { return int32_t(m_retryCount); }
  int32_t getHostIndex() const { return m_hostIndex; }
  const SAL::Array<SAL::aString>& getHosts() const { return m_hosts; }
  const SAL::aString& getUrlPath() const { return m_urlPath; }
  bool isTimerArmed(const char* name) SAL_EXCLUDES(m_timersLock);

 protected:
  // Internal steps shared with the secondary-device class.
  void setState(int32_t state, int place);
  void setRequest(int32_t request, int place);
  void fireError(int32_t code);
  void fireSuccess();
  void fireMsisdnRequired();
  void fireOtpRequired();
  void setupValidationRetry(const SIP::ProvisioningMessage& message);
  void setRevalidationTimer();
  int32_t resetState();
  void clearLastFailCode();
  // Arms nothing once quit() has begun (or before the timers are bound).
  void armTimer(SAL::TimerToken& token, uint32_t delayMs) SAL_EXCLUDES(m_timersLock);
  void cancelTimer(SAL::TimerToken& token) SAL_EXCLUDES(m_timersLock);
  // The bound timer manager (null before init and after quit).
  SAL::SmartPtr<SAL::TimerManager> timers() SAL_EXCLUDES(m_timersLock);
  void MyDnsTimeoutHandler();
  void MyOtpTimeoutHandler();
  int processResponse(SIP::HTTPMessage& response);
  void handleServiceUnavailable(SIP::HTTPMessage& response);
  void handleForbidden();
  void handleUnexpectedBody();
  void takeCookies(const SIP::HTTPMessage& response);
  // The request has its answer (or failure): it is no longer in progress.
  void transactionEnded(const SIP::HTTPMessage& request);
  bool answerMayOmitDocument() const;
  SAL::SmartPtr<SIP::ProvisioningListener> listener();
  // Device type sent with the MSISDN requests ("Main" or "Tablet").
  virtual bool isSecondaryDevice() const { return false; }

  SAL::SmartPtr<SIP::HTTPTransport> m_transport;
  // The transaction in progress. Its answer may arrive on the socket-queue
  // thread before send returns on the sending thread: each request carries
  // its sequence number (the message's opaque text) so that a late
  // assignment never brings back an answered transaction.
  SAL::Mutex m_transactionLock;
  SAL::SmartPtr<SIP::HTTPTransaction> m_transaction SAL_GUARDED_BY(m_transactionLock);
  uint64_t m_sendSeq SAL_GUARDED_BY(m_transactionLock) = 0;
  uint64_t m_answeredSeq SAL_GUARDED_BY(m_transactionLock) = 0;
  // The timers are taken by quit() on the owner's thread while an answer's
  // report may arm one on a socket thread: they are read and armed under
  // this lock, and once quit() has begun nothing is armed.
  SAL::Mutex m_timersLock;
  SAL::SmartPtr<SAL::TimerManager> m_timers SAL_GUARDED_BY(m_timersLock);
  bool m_timersQuit SAL_GUARDED_BY(m_timersLock) = false;
  SAL::SmartPtr<MobileTech> m_technology;
  Environment m_environment;
  std::atomic<int32_t> m_state{AC_NONE};
  uint32_t m_retryCount = 0;
  int64_t m_validity = -1;
  bool m_usingStoredDocument = false;
  SAL::TimerToken m_retryTimer{"RETRY", true};
  SAL::TimerToken m_dnsRetryTimer{"DNS RETRY", true};
  SAL::TimerToken m_otpTimer{"OTP TIMEOUT", true};
  SAL::TimerToken m_expiryTimer{"EXPIRY", true};
  int32_t m_httpTimeoutMs = 10000;
  SAL::aString m_resolvedAddress;
  SAL::aString m_version;
  SAL::aString m_imsi;
  SAL::aString m_msisdn;
  SAL::aString m_otp;
  SAL::aString m_token;
  SAL::aString m_urlPath;
  const SIP::OperatorInfo* m_operator = nullptr;
  SAL::Map<SAL::aString, SAL::aString> m_cookies;
  std::atomic<int32_t> m_currentRequest{AC_REQ_HTTP};
  bool m_lastRequestNonPs = false;
  SAL::Array<SAL::aString> m_hosts;
  int32_t m_hostIndex = 0;
  uint32_t m_flags = 0;
  SAL::SmartPtr<SAL::DNSQuery> m_dnsQuery;
  std::atomic<int32_t> m_lastFailCode{0};
  // Set by cancelRequest: the cancelled transaction's report arms nothing.
  std::atomic<bool> m_cancelled{false};
};

// The auto-configuration client of a secondary device (a tablet, or a device
// whose SIM is not the user's): the user always types the MSISDN and picks
// the country, the hosts come from every network of that country, no SIM
// check is made, and every request is a secondary-device request.
class RcseAutoconfigSecondary : public RcseAutoconfig {
 public:
  RcseAutoconfigSecondary();

  int32_t init(const Environment& environment, const char* imsi) override;
  using RcseAutoconfig::init;
  int32_t firstTime() override;
  void resetToFirstRequest() override;
  int32_t isSimAllowed(const SAL::aString& mccMnc) override;
  bool getCountryCodes(SAL::Array<CountryCodePair>& codes, int32_t& result) override;
  using RcseAutoconfig::getCountryCodes;
  void onInputMsisdn(const SAL::aString& number, const char* region) override;
  using RcseAutoconfig::onInputMsisdn;
  void getDefaultHosts(SAL::Array<SAL::aString>& hosts) override;
  const SAL::aString& getCountry() const { return m_country; }

 protected:
  bool isSecondaryDevice() const override { return true; }

  SAL::aString m_country;  // the region typed with the MSISDN
};

}  // namespace RCS
