#pragma once
// The least of the chat application and the video-share application that
// the service needs until their own classes join it: event 84 (and 83) for
// the chat application, nothing for the video share.
#include "RcseService/RcseObserverInterfaces.h"

class RcseChatApplicationStandIn : public RcseChatApplication {
 public:
  void OnLocalRegistered(int32_t status) override;    // 83, field 7
  void OnLocalUnRegistered(int32_t status) override;  // 84, field 7
  void OnSignInFailed(int32_t) override {}
  void OnLocalProvisioning() override {}
  void OnLocaRegistering() override {}
  void OnAdvertisingService(const char*) override {}
  void OnProvisioningFailed(int32_t, int32_t) override {}
  void OnMsisdnRequired(int32_t) override {}
  void OnMsisdnProvided(const char*) override {}
  void OnEndUserAgreementRequired(const char*, const char*, uint32_t) override {}
  void OnEndUserConfirmation(const char*, int32_t, const char*, const char*, const char*, const char*) override {}
};

class RcseVsApplicationStandIn : public RcseVsApplication {
 public:
  void OnLocalUnRegistered() override {}
  void SetService(RcseVsCommands* commands) { m_commands = commands; }

 private:
  RcseVsCommands* m_commands = nullptr;
};
