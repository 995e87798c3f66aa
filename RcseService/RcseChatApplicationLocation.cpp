// The chat application's location-share events: a location pushed by a
// remote party, an in-call share offered, and the application's own share
// created.
#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseAppTrace.h"
#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseIpcEventSender.h"
#include "RcseService/RcseLocation.h"

using rcseapp::TraceScope;
using rcseapp::traceArg;

namespace {
// The three values are single bits, 4, 8 and 16, so OnLocationPushReceived can test for them with
// a mask. OnLocationPushCreated compares the whole value instead.
constexpr int32_t kShareTypeChat = 4;
constexpr int32_t kShareTypeGroupChat = 8;
constexpr int32_t kShareTypeInCall = 16;
}  // namespace

void RcseChatApplication::OnLocationPushReceived(const char* remote, const char* shareOrContributionId,
                                                 const char* messageId, int32_t shareType, const char* nickName,
                                                 const char* locationType, double latitude, double longitude,
                                                 int32_t radius, double expiry, double validity,
                                                 const char* timeStamp) {
  static constexpr const char* Method = "RcseChatApplication::OnLocationPushReceived";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "ShareId = ", shareOrContributionId);
  traceArg(Method, "MessageId = ", messageId);
  traceArg(Method, "ShareType = ", shareType);
  traceArg(Method, "Remote nick name = ", nickName);
  traceArg(Method, "LocationType = ", locationType);
  traceArg(Method, "TimeStamp = ", timeStamp);
  IpcArgRecord record;
  record.SetCode(1040);
  record.SetText3(remote);
  // The type decides which ids go out. Type 4 gives the message id alone in text 5, type 8 the
  // group's id in text 23 and the message id in text 5, and type 16 the share id alone in text 23.
  // With two bits set, as in 12, the chat branch wins.
  if (shareType & kShareTypeChat) {
    record.SetText5(messageId);
  } else {
    record.SetText23(shareOrContributionId);
    if (shareType & kShareTypeGroupChat) record.SetText5(messageId);
  }
  record.SetText4(locationType);
  // The radius comes first here, unlike in the parameter list. Numbers convert silently between
  // int32_t and double, so swapped arguments would still compile.
  RcseLocation location(radius, latitude, longitude, expiry, validity);
  location.Format();
  // Text is read after Format has run, and location stays in scope until Send is done.
  record.SetText6(location.Text());
  record.SetNumber8(shareType);
  record.SetText10(nickName);
  record.SetText2(timeStamp);
  char now[22];
  SetCurrentTime(record, now);
  Send(record);
}

void RcseChatApplication::OnInCallLocationPushRequest(const char* remote, const char* shareId, const char* nickName,
                                                      const char* timeStamp) {
  static constexpr const char* Method = "RcseChatApplication::OnInCallLocationPushRequest";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "ShareId = ", shareId);
  traceArg(Method, "Remote nick name = ", nickName);
  traceArg(Method, "TimeStamp = ", timeStamp);
  IpcArgRecord record;
  record.SetCode(1054);
  record.SetText3(remote);
  record.SetText23(shareId);
  // The method has no share type argument, so the type is fixed at 16, with the share id in text
  // 23 as for an in-call share in OnLocationPushReceived.
  record.SetNumber8(kShareTypeInCall);
  record.SetText10(nickName);
  record.SetText2(timeStamp);
  char now[22];
  SetCurrentTime(record, now);
  Send(record);
}

void RcseChatApplication::OnLocationPushCreated(const char* remote, uint32_t localId, const char* shareId,
                                                int32_t shareType) {
  static constexpr const char* Method = "RcseChatApplication::OnLocationPushCreated";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "LocalId = ", int64_t(localId));
  traceArg(Method, "ShareId = ", shareId);
  traceArg(Method, "ShareType = ", shareType);
  IpcArgRecord record;
  record.SetCode(1043);
  // The slot for remote depends on the type: text 3 for types 4 and 16, but text 23, the group's
  // slot, for type 8. shareId takes text 5 for the two chat types and text 23 for an in-call
  // share.
  switch (shareType) {
    case kShareTypeChat:
      record.SetText3(remote);
      record.SetText5(shareId);
      break;
    case kShareTypeGroupChat:
      record.SetText23(remote);
      record.SetText5(shareId);
      break;
    case kShareTypeInCall:
      record.SetText3(remote);
      record.SetText23(shareId);
      break;
    // A type outside the three, or a mix such as 12, sends neither remote nor shareId; the local
    // id and the type still go out.
    default:
      break;
  }
  record.SetNumber22(int32_t(localId));
  record.SetNumber8(shareType);
  Send(record);
}
