#pragma once
// Registration retry plans: after a failed REGISTER the SIP client asks its
// plan what to do next. A plan reads the response (status, WWW-Authenticate,
// Retry-After) and the client's state, keeps its own counters and back-off,
// may move the stack to its next proxy address, and answers a delay in
// seconds with one of the retry actions below.
//
// RegRetryDefault: exponential back-off between "APPLICATION/RegRetryBaseTime"
// and "APPLICATION/RegRetryMaxTime" with proxy rotation. RegRetryQuellet: an
// operator's fixed throttling ladder, a 400/402 abort and a switch to the
// IMSI-derived identity after repeated 403/404.
//
// Threads: plans are called only by the client, serialised by it (the
// socket-queue thread, the stack's timer thread or the client's timer
// thread); they take no lock of their own.
#include <cstdint>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

// What the client does with a failed registration.
enum RetryAction : int32_t {
  RETRY_DO_NOTHING = 0,
  RETRY_DNS_DISCOVERY = 1,
  RETRY_PROVISIONING = 2,
  RETRY_REGISTER = 3,
  RETRY_REGISTER_IF_ADDRESS_CHANGE = 4,  // scheduled by the client itself, never a plan's answer
  RETRY_INITIAL_REGISTRATION = 5,
  RETRY_SIGN_OUT = 6,
  RETRY_WITH_FALLBACK_IDENTITY = 7,
};

// "RETRY_DO_NOTHING" ... "RETRY_WITH_FALLBACK_IDENTITY"; "Unknown" otherwise.
const char* retryActionToString(int action);

// A plan's answer; cleared by every onRegistrationFailed.
struct RegRetryResult {
  int32_t delay = 0;   // seconds until the action is carried out
  int32_t action = 0;  // a RetryAction
};

class RegRetryPlan : public virtual RefCounter {
 public:
  ~RegRetryPlan() override = default;
  // Takes what the plan needs of the client: its SIP stack, its
  // configuration object and its authentication-failure retry delay (s).
  virtual void init(SIPStack* stack, ClientConfigurationObject* configuration, int32_t authFailureDelay) = 0;
  // Drops the plan's reference to the stack.
  virtual void deinit() = 0;
  virtual void onRegistrationSuccessful(const MessagePtr& response) = 0;
  // Back-off to its start (the client's IP address changed).
  virtual void reset() = 0;
  // clientState: the client's state number at the failure (below 256: not
  // registered yet). A null response or status -1 stands for no response.
  virtual void onRegistrationFailed(int clientState, const MessagePtr& response, RegRetryResult& result) = 0;

  // "RegRetryPlan" = "Quellet" (exactly) selects the operator plan; any other
  // value the default plan. The plan is not initialised yet.
  static SAL::SmartPtr<RegRetryPlan> create();

  // The status a plan works with: the response's code (0 when it has none,
  // -1 for no response), turned into 500 for a 401 whose Digest challenge
  // says stale=true (logged on the plan's channel by the caller).
  static int effectiveStatus(const MessagePtr& response, bool& staleNonce);
  // The first "Retry-After" value read as a decimal number (leading digits;
  // 0 when there are none); false when the response has no such header.
  static bool retryAfter(const MessagePtr& response, int32_t& seconds);
};

class RegRetryDefault : public RegRetryPlan {
 public:
  RegRetryDefault() = default;
  ~RegRetryDefault() override = default;

  void init(SIPStack* stack, ClientConfigurationObject* configuration, int32_t authFailureDelay) override;
  void deinit() override;
  void onRegistrationSuccessful(const MessagePtr& response) override;
  void reset() override;
  void onRegistrationFailed(int clientState, const MessagePtr& response, RegRetryResult& result) override;

  int32_t getRegRetryCurrent() const { return m_regRetryCurrent; }
  int32_t getBaseTime() const { return m_baseTime; }
  int32_t getMaxTime() const { return m_maxTime; }

 private:
  void doubleBackOff();

  SAL::SmartPtr<SIPStack> m_stack;  // null: not initialised
  int32_t m_baseTime = 30;
  int32_t m_maxTime = 1800;
  int32_t m_regRetryCurrent = 30;
  int32_t m_authFailureDelay = 1800;
  int32_t m_authFailureCount = 0;
};

class RegRetryQuellet : public RegRetryPlan {
 public:
  RegRetryQuellet() = default;
  ~RegRetryQuellet() override = default;

  void init(SIPStack* stack, ClientConfigurationObject* configuration, int32_t authFailureDelay) override;
  void deinit() override;
  void onRegistrationSuccessful(const MessagePtr& response) override;
  void reset() override {}
  void onRegistrationFailed(int clientState, const MessagePtr& response, RegRetryResult& result) override;

  int32_t getThrottleCount() const { return m_throttleCount; }

  // True for the statuses the throttling ladder handles.
  static bool isThrottled(int status);

 private:
  SAL::SmartPtr<SIPStack> m_stack;  // null: not initialised
  int32_t m_throttleCount = 0;
  int32_t m_count400402 = 0;
  int32_t m_count403404 = 0;
};

}  // namespace SIP
