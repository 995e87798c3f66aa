#pragma once
// The downlink event records of registration and provisioning: each builder
// clears the record, sets the event code and its fields (the application
// tells the two events 1027 apart by field 23, filled only for the IMSI) and
// encodes it, so that the record owns its text afterwards. The result is
// Encode's (the text length, or -1 when too long). Called on the thread that
// sends the event.
#include <cstdint>

#include "Penlark/IpcArg/IpcArg.h"

struct RcseEventRecords {
  static int32_t OnLocalRegistered(IpcArgRecord& record, int32_t status);            // 83: 7 status
  static int32_t OnLocalUnRegistered(IpcArgRecord& record, int32_t status);          // 84: 7 status
  static int32_t OnSignInFailed(IpcArgRecord& record, int32_t reason);               // 1015: 7 reason
  static int32_t OnLocaRegistering(IpcArgRecord& record);                            // 1050
  static int32_t OnLocalProvisioning(IpcArgRecord& record);                          // 1051
  static int32_t OnProvisioningFailed(IpcArgRecord& record, int32_t reason, int32_t bearer);  // 1047: 7, 8
  static int32_t OnMsisdnRequired(IpcArgRecord& record, int32_t code);               // 1027: 7 code
  static int32_t OnAdvertisingService(IpcArgRecord& record, const char* imsi);       // 1027: 23 IMSI
  static int32_t OnMsisdnProvided(IpcArgRecord& record, const char* msisdn);         // 1049: 11 MSISDN
  // 95: 4 text, 5 request id, 7 type, 10 accept text, 12 reject text, 23 subject.
  static int32_t OnEndUserConfirmation(IpcArgRecord& record, const char* requestId, int32_t type,
                                       const char* subject, const char* text, const char* acceptText,
                                       const char* rejectText);
  // 99: 23 first text, 4 second text, 7 flags.
  static int32_t OnEndUserAgreementRequired(IpcArgRecord& record, const char* firstText, const char* secondText,
                                            int32_t flags);
  static int32_t OnServiceReady(IpcArgRecord& record, const char* imsi);  // 100: 23 IMSI
};
