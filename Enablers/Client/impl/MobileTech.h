#pragma once
// The phone's current radio access (technology, roaming, access-network
// information) and the handlers told when it changes.
#include <cstdint>

#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"

// Technology values.
enum MobileTechnology : int32_t {
  TECH_NONE = 0,
  TECH_2G = 20,
  TECH_2G_EDGE = 25,
  TECH_3G = 30,
  TECH_3G_PLUS = 35,  // HSPA
  TECH_LTE = 40,
  TECH_WIFI = 100,
};

// Told of technology changes; called on the thread that reports the change
// (the phone side) or that calls refresh.
class MobileTechHandler : public virtual RefCounter {
 public:
  virtual void onMobileTechnologyChanged(int32_t technology, bool roaming) = 0;
  virtual void onAccessNetworkInfoChanged(const SAL::aString& info) = 0;
};

class MobileTech : public virtual RefCounter {
 public:
  virtual void addHandler(MobileTechHandler* handler, void* arg) = 0;
  virtual void removeHandler(MobileTechHandler* handler) = 0;
  virtual void refresh() = 0;
  virtual int32_t getTechnology() = 0;
  virtual bool isRoaming() = 0;
  virtual void getAccessNetworkInfo(SAL::aString& info) = 0;
};

// The tracker the SIP client keeps: stores what the phone side reports and
// tells its handlers when something changed.
class MobileTechSimple : public MobileTech {
 public:
  MobileTechSimple();
  ~MobileTechSimple() override;

  void addHandler(MobileTechHandler* handler, void* arg) override;
  void removeHandler(MobileTechHandler* handler) override;
  void refresh() override;
  int32_t getTechnology() override { return m_technology; }
  bool isRoaming() override { return m_roaming; }
  void getAccessNetworkInfo(SAL::aString& info) override { info = m_accessNetworkInfo; }

  void setNetworkTechnology(int32_t technology, bool roaming);
  void setAccessNetworkInfo(const char* info);

 private:
  void notifyTechnology(int32_t technology, bool roaming);

  SAL::Handlers<MobileTechHandler> m_handlers;  // has its own lock
  // Plain fields: written by the reporting thread, read without a lock.
  int32_t m_technology = TECH_NONE;
  bool m_roaming = false;
  SAL::aString m_accessNetworkInfo;
};
