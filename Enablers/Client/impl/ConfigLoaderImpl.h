#pragma once
// ConfigLoaderImpl: puts a whole operator configuration into the
// configuration store in one step, from one of the built-in named profiles.
// When the applied profile selects the "Carrabel" service scheme, the
// auto-configuration server list is chosen from the SIM's country ("ACS
// mode"); the operator's host template and fallback server come from the
// deployment's settings (see kAcsHostTemplateKey / kAcsFallbackServerKey).
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/TimerManager.h"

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
                         public SAL::TimerHandler {
 public:
  // Results of loadLocalConfig.
  static constexpr int kApplied = 0;
  static constexpr int kNoSuchProfile = -5;
  static constexpr int kRejected = -6;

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

  // Creates the loader's own timer manager when there is none yet; 1.
  int init();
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

  // The built-in table, ended by a null name.
  static const Profile s_profiles[];

 private:
  // Cancels the directory work and releases the timer manager.
  void releaseResources();
  // ACS mode: the server list for the SIM's MCC/MNC text (empty: none).
  static SAL::aString acsServerList(const SAL::aString& mccMnc);

  SAL::SmartPtr<SAL::TimerManager> m_timerManager;
  bool m_ownTimerManager = false;
  // The directory fetch's retry timer and the MCC/MNC of its query.
  TimerToken m_retryTimer{"RETRY", true};
  SAL::aString m_mccMnc;
};
