// Application events through the datapath's command events.
#include "RcseService/RcseIpcDatapathSender.h"

#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseService.h"

// Built on the first call and kept until the process ends; the language makes that first
// construction safe for concurrent callers.
RcseIpcDatapathSender& RcseIpcDatapathSender::Instance() {
  static RcseIpcDatapathSender sender;
  return sender;
}

bool RcseIpcDatapathSender::Enqueue(IpcArgRecord& record) {
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  IpcArgRecord& out = event.Record();
  out.SetCode(record.GetCode());
  // SetCode has carried the code over, so the copy starts at field 2. A text field passes on only
  // its pointer, which the caller's record keeps valid during this call.
  for (int field = 2; field <= IpcArgRecord::kFieldCount; ++field) {
    if (IpcArgRecord::IsTextField(field)) out.SetTextField(field, record.TextField(field));
    else out.SetNumberField(field, record.NumberField(field));
  }
  // The event ends with this frame, so encoding and writing finish before the return.
  return event.Enqueue();
}

bool RcseIpcDatapathSender::IsAppRunning() { return RcseService::IsAppRunning(); }

bool RcseIpcDatapathSender::WriteMedia(const uint8_t* bytes, uint32_t length) {
  return RcseIpcDatapath::GetInstance().WriteMedia(bytes, length);
}

bool RcseIpcDatapathSender::SetMediaObserver(IPenlarkUplinkMediaObserver* observer) {
  return RcseIpcDatapath::GetInstance().SetMediaObserver(observer);
}

bool RcseIpcDatapathSender::ClearMediaObserver(IPenlarkUplinkMediaObserver* observer) {
  return RcseIpcDatapath::GetInstance().ClearMediaObserver(observer);
}
