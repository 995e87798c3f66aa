// The stand-in application's reading of its state events (--watch-state).
#include <gtest/gtest.h>

#include <string>

#include "Penlark/IpcArg/IpcArg.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

phoneapp::Event stateEvent(int32_t code, int32_t field7) {
  IpcArgRecord record;
  record.SetCode(code);
  // 0 is what a fresh record holds, so leaving the field unset encodes the same text.
  if (field7) record.SetField7(field7);
  EXPECT_GT(record.Encode(), 0);
  phoneapp::Event event;
  event.source = "app";
  event.kind = "command";
  event.code = code;
  event.bytes.assign(record.Text(), record.Text() + record.TextLength());
  return event;
}

TEST(PhoneAppStateTest, StateEventsReadAsText) {
  struct Case {
    int32_t code;
    int32_t field7;
    const char* text;
  };
  // For codes 83 and 84 the last three digits of field 7 select the bearer and the thousands digit
  // tells whether it is connected: 1077 is bearer 77, connected, and 40 is LTE, not connected. A
  // further 10000 changes nothing, as 11100 reads like 1100. Numbers without a name are printed as
  // they are.
  const Case cases[] = {
      {1051, 0, "provisioning"},
      {1050, 0, "registering"},
      {83, 1100, "registered (Wi-Fi, connected)"},
      {83, 11100, "registered (Wi-Fi, connected)"},
      {84, 40, "not registered (LTE, not connected)"},
      {84, 0, "not registered (no bearer, not connected)"},
      {84, 1077, "not registered (bearer 77, connected)"},
      {1015, 65, "sign-in failed (REASON_REGISTER_UNAUTHORIZED)"},
      {1015, 4, "sign-in failed (REASON_NO_CONNECTIVITY)"},
      {1015, 99, "sign-in failed (reason 99)"},
      {53, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stateEvent(c.code, c.field7).StateText(), c.text) << c.code;
  // Code 83 would read as a state if this were a command; a connect event with that value has no
  // state text.
  phoneapp::Event connect;
  connect.kind = "connect";
  connect.code = 83;
  EXPECT_EQ(connect.StateText(), "");
}

}  // namespace
