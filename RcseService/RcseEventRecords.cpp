/*
 * Builds the event records of registration and provisioning in a record that the caller owns and
 * may reuse. Each builder runs the same path: start() empties the record and sets the event code,
 * setters add the arguments, and Encode turns the result into text whose length is returned
 * unchanged. No state is kept between calls, so the order in which builders run does not matter.
 */
#include "RcseService/RcseEventRecords.h"

namespace {
// Clearing comes before anything is set, so a reused record carries no field over from its
// previous event. The same record is returned, which lets a builder chain its first setter.
IpcArgRecord& start(IpcArgRecord& record, int32_t code) {
  record.Clear();
  record.SetCode(code);
  return record;
}
}  // namespace

int32_t RcseEventRecords::OnLocalRegistered(IpcArgRecord& record, int32_t status) {
  start(record, 83).SetField7(status);
  return record.Encode();
}

int32_t RcseEventRecords::OnLocalUnRegistered(IpcArgRecord& record, int32_t status) {
  start(record, 84).SetField7(status);
  return record.Encode();
}

int32_t RcseEventRecords::OnSignInFailed(IpcArgRecord& record, int32_t reason) {
  start(record, 1015).SetField7(reason);
  return record.Encode();
}

int32_t RcseEventRecords::OnLocaRegistering(IpcArgRecord& record) {
  start(record, 1050);
  return record.Encode();
}

int32_t RcseEventRecords::OnLocalProvisioning(IpcArgRecord& record) {
  start(record, 1051);
  return record.Encode();
}

int32_t RcseEventRecords::OnProvisioningFailed(IpcArgRecord& record, int32_t reason, int32_t bearer) {
  start(record, 1047).SetField7(reason);
  record.SetField8(bearer);
  return record.Encode();
}

int32_t RcseEventRecords::OnMsisdnRequired(IpcArgRecord& record, int32_t code) {
  start(record, 1027).SetField7(code);
  return record.Encode();
}

int32_t RcseEventRecords::OnAdvertisingService(IpcArgRecord& record, const char* imsi) {
  start(record, 1027).SetField23(imsi);
  return record.Encode();
}

int32_t RcseEventRecords::OnMsisdnProvided(IpcArgRecord& record, const char* msisdn) {
  start(record, 1049).SetField11(msisdn);
  return record.Encode();
}

// The field numbers do not follow the parameter order, and five parameters share the type const
// char*, so a swapped pair would still compile. For instance subject comes before text here but
// goes to field 23, while text goes to field 4.
int32_t RcseEventRecords::OnEndUserConfirmation(IpcArgRecord& record, const char* requestId, int32_t type,
                                                const char* subject, const char* text, const char* acceptText,
                                                const char* rejectText) {
  start(record, 95).SetField4(text);
  record.SetField5(requestId);
  record.SetField7(type);
  record.SetField10(acceptText);
  record.SetField12(rejectText);
  record.SetField23(subject);
  return record.Encode();
}

int32_t RcseEventRecords::OnEndUserAgreementRequired(IpcArgRecord& record, const char* firstText,
                                                     const char* secondText, int32_t flags) {
  start(record, 99).SetField23(firstText);
  record.SetField4(secondText);
  record.SetField7(flags);
  return record.Encode();
}

int32_t RcseEventRecords::OnServiceReady(IpcArgRecord& record, const char* imsi) {
  start(record, 100).SetField23(imsi);
  return record.Encode();
}
