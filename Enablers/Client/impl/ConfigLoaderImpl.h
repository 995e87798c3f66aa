#pragma once
// ConfigLoaderImpl: puts a whole operator configuration into the
// configuration store in one step, from one of the built-in named profiles.
// When the applied profile selects the "Carrabel" service scheme, the
// auto-configuration server list is chosen from the SIM's country ("ACS
// mode"); the operator's host template and fallback server come from the
// deployment's settings (see kAcsHostTemplateKey / kAcsFallbackServerKey).
//
// The loader can also ask a configuration directory service over HTTPS for
// the configuration of the SIM's network (fetchDirectory). The directory
// servers are the setting kDirectoryUrlKey: base URLs, comma-separated, each
// followed directly by the MCC/MNC text; only https URLs are used. The JSON
// answer either names a configuration or an auto-configuration server (to
// the listener) or is a set of configuration keys written into the store.
//
// Threads: fetchDirectory and stop run on the caller's thread, answers on
// the socket-queue thread, retries on the loader's timer thread; m_fetchLock
// guards the fetch state and is never held while the transport, the timer
// manager or the listener is called.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/JSON.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Types/Uri.h"

// The loader's listener. Called on the thread that applies the profile
// (loadConfig's caller) or, for directory answers, the socket-queue thread.
class ConfigLoaderListener : public virtual RefCounter {
 public:
  virtual void onConfigResult(int result) = 0;
  virtual void onConfigDirectory(const SAL::aString& mccMnc, const SAL::aString& value, bool isAutoconfigServer,
                                 const SAL::aString& eula) = 0;
};

class ConfigLoaderImpl : public virtual RefCounter,
                         public SAL::HandlerHolder<ConfigLoaderListener>,
                         public SIP::HTTPResponseListener,
                         public SAL::TimerHandler {
 public:
  // Results of loadLocalConfig.
  static constexpr int kApplied = 0;
  static constexpr int kNoSuchProfile = -5;
  static constexpr int kRejected = -6;
  // Results of the directory fetch.
  static constexpr int kDirectoryApplied = 0;
  static constexpr int kDirectoryUnreachable = -1;
  static constexpr int kDirectoryCertificate = -2;
  static constexpr int kDirectoryFailed = -3;
  static constexpr int kDirectoryCertificateNotYetValid = -4;
  static constexpr int kDirectoryNoMccMnc = -7;
  static constexpr int kDirectoryLegal = -9;
  // The directory servers' base URLs (no built-in host or path).
  static constexpr const char* kDirectoryUrlKey = "Client.ConfigDirectory.URL";

  // The deployment's settings that ACS mode reads: the operator's host
  // template (may hold "{mccmnc}") and the fixed fallback server.
  static constexpr const char* kAcsHostTemplateKey = "RCSe.Autoconfig.Carrabel.HostTemplate";
  static constexpr const char* kAcsFallbackServerKey = "RCSe.Autoconfig.Carrabel.FallbackServer";

  struct Profile {
    const char* name;
    const char* text;
  };

  ConfigLoaderImpl();
  ~ConfigLoaderImpl() override;

  // Creates the loader's own timer manager and an HTTP transport on it
  // when they do not exist yet; 1.
  int init();
  // Starts a directory query for the SIM's MCC/MNC: 1 when the first
  // request was sent, -7 without MCC/MNC, -3 without a usable directory URL
  // (both also reported to the listener).
  int fetchDirectory();
  // Cancels the retry timer, releases the timer manager (stopping it when it
  // is the loader's own) and clears the listener.
  void stop();
  // Applies a profile (loadLocalConfig), tells the listener the result,
  // releases what init created and answers the result.
  int loadConfig(const char* name);
  // 0 applied, -5 no profile of that name (compared without case), -6 the
  // store rejected the text.
  int loadLocalConfig(const char* name);

  // The fifteen profile names in table order; their number.
  static int getProfileNames(SAL::Array<SAL::aString>& names);
  // The variant that lists nothing: empties the array, 0.
  static int getNoProfileNames(SAL::Array<SAL::aString>& names);
  // The profile text of a name (compared without case), or null.
  static const char* findProfileText(const char* name);

  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;
  int onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) override;
  void onHTTPError(SIP::HTTPMessage& request) override;

  // Writes a configuration set's members into the store (objects down to
  // eight levels below the top); the number of keys written.
  static int applyJsonConfiguration(const json::value& object);

  // The built-in table, ended by a null name.
  static const Profile s_profiles[];

 private:
  // Cancels the directory work and releases the transport and the timer manager.
  void releaseResources();
  void sendNextRequest();
  // Tells the listener (when held) and releases the fetch's resources.
  void reportDirectoryResult(int result);
  static int applyJsonMembers(const json::value& object, int depth);
  // ACS mode: the server list for the SIM's MCC/MNC text (empty: none).
  static SAL::aString acsServerList(const SAL::aString& mccMnc);

  SAL::Mutex m_fetchLock;
  SAL::SmartPtr<SIP::HTTPTransport> m_httpTransport SAL_GUARDED_BY(m_fetchLock);
  SAL::SmartPtr<SAL::TimerManager> m_timerManager SAL_GUARDED_BY(m_fetchLock);
  bool m_ownTimerManager SAL_GUARDED_BY(m_fetchLock) = false;
  int32_t m_failedAttempts SAL_GUARDED_BY(m_fetchLock) = 0;
  // The directory fetch's retry timer and the MCC/MNC of its query.
  TimerToken m_retryTimer{"RETRY", true};
  SAL::Array<SIP::Uri> m_urls SAL_GUARDED_BY(m_fetchLock);
  int32_t m_nextIndex SAL_GUARDED_BY(m_fetchLock) = 0;
  SAL::SmartPtr<SIP::HTTPTransaction> m_request SAL_GUARDED_BY(m_fetchLock);
  SAL::aString m_mccMnc SAL_GUARDED_BY(m_fetchLock);
};
