#pragma once
// SIP::ServiceSchemeImpl: which services the client advertises on each
// mobile technology, which feature tags its REGISTER carries and which video
// bit rates it may use. It starts from a predefined scheme chosen by name
// ("ServiceScheme"), narrowed by configuration keys and by the service
// authorisations of the provisioning document.
//
// Entered from the client's threads (socket-queue thread, timer thread,
// callers), the observer's context (which changes the advertised
// capabilities) and the call-state thread (which reads them). Its lock
// guards the per-technology entries and the telephony support value; it is
// held only while they are copied or changed, never across a call into the
// options manager, the configuration or the listener.
#include <atomic>
#include <cstdint>

#include "Enablers/Client/impl/KnownFeatureTags.h"
#include "Enablers/Client/impl/MobileTech.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
#include "SIP/Codecs/H264SDP.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"

namespace SIP {

class ClientConfigurationObject;

// Told after every change of the advertised tags; called on the thread that
// made the change.
class ServiceSchemeListener : public virtual RefCounter {
 public:
  virtual void onServiceSchemeChanged() = 0;
};

// Technology masks: one bit per technology.
enum : uint32_t {
  TECHMASK_NONE = 0x1,
  TECHMASK_2G = 0x2,
  TECHMASK_2G_EDGE = 0x4,
  TECHMASK_3G = 0x8,
  TECHMASK_3G_PLUS = 0x10,
  TECHMASK_LTE = 0x20,
  TECHMASK_WIFI = 0x40,
  TECHMASK_ALL = 0x7f,
};

// It also answers the video plane's questions (VideoCapabilitySource): the
// current technology, whether a circuit-switched call runs (from the
// media-session tracker) and the video rates of a technology; and, attached
// to a media dialog manager, whether the current technology wants secured
// media (SecureMediaPolicy).
class ServiceSchemeImpl : public MobileTechHandler,
                          public SAL::HandlerHolder<ServiceSchemeListener>,
                          public VideoCapabilitySource,
                          public SecureMediaPolicy {
 public:
  static constexpr uint32_t kTelephonyNotAdvertised = 0xffff;

  ServiceSchemeImpl(const char* schemeName, const SAL::SmartPtr<RCS::KnownTagTable>& optionsManager);
  ~ServiceSchemeImpl() override;

  void loadPredefinedScheme(const char* schemeName);
  void modifyAdvertisedCaps(uint32_t techMask, uint32_t removeCaps, uint32_t addCaps);
  void addServiceTag(uint32_t techMask, const char* tag);
  void removeServiceTag(uint32_t techMask, const char* tag);
  void setVideoRates(uint32_t techMask, int32_t upload, int32_t uploadDuringCall, int32_t download);
  void getServiceTags(int32_t technology, SAL::Array<SAL::aString>& tags);
  uint32_t getCapabilities(int32_t technology);
  void getVideoCapability(int32_t technology, bool csCall, int32_t* upload, int32_t* download) override;
  const char* getSchemeName() const { return m_schemeName.c_str(); }
  void getRegisterFeatureTags(SAL::aString& tags);
  void modifyRegisterFeatureTags(uint32_t techMask, const char* tags);
  void addRegisterFeatureTag(uint32_t techMask, const char* tag);
  void removeRegisterFeatureTag(uint32_t techMask, const char* tag);
  // Rebuilds the scheme and applies the provisioning authorisations (when a
  // configuration object is given); whether the REGISTER tags changed.
  bool resetServiceScheme(ClientConfigurationObject* configuration);
  void setTelephonySupport(uint32_t value);
  uint32_t getTelephonySupport();
  int32_t isSecureMediaOnCurrentTech() override;
  int32_t getCurrentTechnology() override { return m_currentTechnology; }
  bool isCsCallActive() override;

  void onMobileTechnologyChanged(int32_t technology, bool roaming) override;
  void onAccessNetworkInfoChanged(const SAL::aString&) override {}

  // The text form of a capability mask ("IM + FT + ..."; "NO CAPS").
  static SAL::aString capsToString(uint32_t caps);
  // "NONE", "2G", ... "WiFi"; "UNKNOWN" for other codes.
  static const char* technologyName(int32_t technology);
  // The mask bit of a technology (0 for unknown codes).
  static uint32_t technologyBit(int32_t technology);

  // The path under which the provisioned video-share bandwidth cap is read.
  static constexpr const char* kVideoShareBwCapPath = "APPLICATION/SERVICEPROVIDEREXT/videoShareBWCap";

 private:
  struct Entry {
    SAL::Array<SAL::aString> advertisedTags;
    int32_t videoUpload = 0;
    int32_t videoDownload = 0;
    int32_t videoUploadDuringCall = 0;
    SAL::aString registerTagsOverride;
    SAL::Array<SAL::aString> addedRegisterTags;
    SAL::Array<SAL::aString> excludedRegisterTags;
    int32_t secureMedia = 0;
  };

  Entry& entryOf(int32_t technology) SAL_REQUIRES(m_lock);
  Entry* findEntry(int32_t technology) SAL_REQUIRES(m_lock);
  template <class Fn>
  void forEachTechnology(uint32_t techMask, Fn fn) SAL_REQUIRES(m_lock);
  uint32_t entryCaps(const Entry& entry) const;
  void computeRegisterTags(SAL::aString& out);
  void applyAuthorisations(ClientConfigurationObject& configuration);

  SAL::aString m_schemeName;
  SAL::SmartPtr<RCS::KnownTagTable> m_optionsManager;
  SAL::Map<int32_t, Entry> m_entries SAL_GUARDED_BY(m_lock){17};
  uint32_t m_telephonySupport SAL_GUARDED_BY(m_lock) = kTelephonyNotAdvertised;
  // Set on the client thread, read by the video plane and the observer.
  std::atomic<int32_t> m_currentTechnology{TECH_NONE};
  SAL::Mutex m_lock;  // a leaf: only logging runs while it is held
};

}  // namespace SIP
