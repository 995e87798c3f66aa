/*
 * Connects a video-share manager with the phone application, in both directions. Commands go to
 * the manager, whose state callbacks meet in onState, which makes session ids and raises the
 * application's events; received samples are cut into NAL units on their way to the application.
 * VesmoVideoIn is the camera in the other direction: it registers as observer for the phone's
 * frames and passes them to the media stack. The two classes meet in process-wide atomics for the
 * camera target, the sending rotation and the open queue. m_lock guards pointers, ids and health
 * figures, and is released before the manager or the application is called.
 */
#include "RcseService/RcseVsInterface.h"

#include <cstdio>
#include <cstring>

#include "RcseService/RcseTrace.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/Random.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"
#include "SIP/UA/MediaSessions/RTPMediaSession.h"
#include "SIP/UA/Subscription.h"

namespace {

// The application the camera input reports to, and the rotation that goes
// with the frames sent.
std::atomic<RcseVsApplicationInterface*> g_cameraTarget{nullptr};
// Process-wide because a camera made by VesmoVideoIn::make has no pointer to an RcseVsInterface. A
// value set stays in force across shares until the next SetSendingRotation.
std::atomic<int32_t> g_sendingRotation{0};
// One frame queue for the whole process.
std::atomic<bool> g_queueOpen{false};

// The packet-loss notice to the application.
constexpr uint8_t kPacketLossNotice[4] = {0x00, 0x0B, 0xDE, 0x31};

// The length is passed explicitly, so a zero byte inside the text does not end the copy.
std::string text(const SAL::aString& value) { return std::string(value.c_str(), size_t(value.length())); }

// Reads a big-endian length, for example 00 00 01 02 as 258; four bytes must be readable. The
// casts come before the shifts because a byte promotes to signed int, which a top byte of 0x80 or
// more would overflow.
uint32_t readLength(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

// ---------------------------------------------------------------- RcseVsInterface

RcseVsInterface::RcseVsInterface(SIP::SIPClient* client, RcseVsApplicationInterface* application,
                                 RcseConfigurationInterface* configuration)
    : m_client(client), m_application(application), m_configuration(configuration) {
  // The interface made last decides where the camera reports. This happens even without a client,
  // in which case the object has no manager and its commands do nothing.
  g_cameraTarget.store(application);
  if (!client) return;
  SAL::SmartPtr<SIP::SIPClient> held(client);
  // The lambda captures a smart pointer, not the raw one, so the client lasts as long as the
  // formatter, which quit() leaves in place.
  m_formatter = [held](const char* number) { return held->formatSipUriFromPhoneNumber(number); };
  SAL::SmartPtr<SIP::SIPStack> stack = client->getStack();
  SAL::SmartPtr<SIP::SubscriptionManager> subscriptions = client->getSubscriptionManager();
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = client->getIdentity();
  SAL::SmartPtr<SIP::MediaDialogManagerImpl> dialogs;
  SIP::MediaDialogManagerImpl::create(dialogs, stack.get(), subscriptions.get(), identity.get());
  if (!dialogs) return;
  {
    SAL::MutexLock lock(m_lock);
    m_dialogs = dialogs;
  }
  SAL::SmartPtr<RCS::VideoShareManagerImpl> manager;
  manager.attach(new RCS::VideoShareManagerImpl(client, dialogs.get()));
  attach(manager.get());
}

RcseVsInterface::RcseVsInterface(SIP::MediaDialogManager* manager, RcseVsApplicationInterface* application,
                                 UriFormatter formatter)
    : m_formatter(std::move(formatter)), m_application(application), m_configuration(nullptr) {
  g_cameraTarget.store(application);
  if (!manager) return;
  SAL::SmartPtr<RCS::VideoShareManagerImpl> share;
  share.attach(new RCS::VideoShareManagerImpl(nullptr, manager));
  // The caller's media dialog manager is the caller's to quit; it is kept
  // only to find the share's dialog.
  {
    SAL::MutexLock lock(m_lock);
    m_dialogs = manager;
  }
  m_ownsDialogs = false;
  attach(share.get());
}

// No dialog manager is known in this form, so orientationMode answers 2 for each outgoing share.
RcseVsInterface::RcseVsInterface(RCS::VideoShareManager* manager, RcseVsApplicationInterface* application,
                                 UriFormatter formatter)
    : m_formatter(std::move(formatter)), m_application(application), m_configuration(nullptr) {
  g_cameraTarget.store(application);
  if (manager) attach(manager);
}

RcseVsInterface::~RcseVsInterface() { quit(); }

// The manager must not be null. It is stored before the listener is set, since onState gives up
// when manager() is empty, and the listener is set outside the lock because a callback takes that
// lock itself.
void RcseVsInterface::attach(RCS::VideoShareManager* manager) {
  {
    SAL::MutexLock lock(m_lock);
    m_manager = manager;
  }
  manager->setListener(this);
}

// Hands out a counted pointer, so a caller can finish its call on the manager even if quit()
// empties the member meanwhile.
SAL::SmartPtr<RCS::VideoShareManager> RcseVsInterface::manager() {
  SAL::MutexLock lock(m_lock);
  return m_manager;
}

// Swapping the members out under the lock makes a second call, such as the destructor's after an
// explicit quit, find nothing to do. The order then matters: the listener goes first so that
// ending the share does not call back into this object, and the share quits before the dialog
// manager it works on.
void RcseVsInterface::quit() {
  static constexpr const char* Method = "RcseVsInterface::quit";
  RCSE_TRACE_TEXT(Method, "Checking m_mgr.get()");
  SAL::SmartPtr<RCS::VideoShareManager> share;
  SAL::SmartPtr<SIP::MediaDialogManager> dialogs;
  {
    SAL::MutexLock lock(m_lock);
    share.swap(m_manager);
    dialogs.swap(m_dialogs);
  }
  if (!share) return;
  RCSE_TRACE_TEXT(Method, "resigning from VideoShareManager");
  share->setListener(nullptr);
  RCSE_TRACE_TEXT(Method, "quitting VideoShareManager");
  share->quit();
  if (dialogs && m_ownsDialogs) {
    RCSE_TRACE_TEXT(Method, "quitting MediaDialogManager");
    dialogs->quit();
  }
}

RcseVsApplicationInterface* RcseVsInterface::CameraTarget() { return g_cameraTarget.load(); }

// Clears the target only if it is still this application, so the end of an old one does not cut
// off a newer one. The local copy is needed because a failed exchange overwrites its expected
// value.
void RcseVsInterface::ForgetCameraTarget(RcseVsApplicationInterface* application) {
  RcseVsApplicationInterface* expected = application;
  g_cameraTarget.compare_exchange_strong(expected, nullptr);
}

// Two 32-bit random numbers of eight hex digits each, zero-padded, make 16 characters, and the
// seventeenth byte ends the string. A number 0x2a appears as 0000002a.
std::string RcseVsInterface::newSessionId() {
  char id[17];
  std::snprintf(id, sizeof id, "%08x%08x", unsigned(SAL::Math::randomAutoSeed()), unsigned(SAL::Math::randomAutoSeed()));
  return id;
}

std::string RcseVsInterface::OutSessionId() {
  SAL::MutexLock lock(m_lock);
  return m_outSessionId;
}

std::string RcseVsInterface::InSessionId() {
  SAL::MutexLock lock(m_lock);
  return m_inSessionId;
}

// ---- commands

void RcseVsInterface::startVsOut(const char* remoteNumber, uint32_t localId) {
  static constexpr const char* Method = "RcseVsInterface::startVsOut";
  SAL::SmartPtr<RCS::VideoShareManager> share = manager();
  if (!share) return;
  ResetOutSessionInfo();
  // Stored before the share starts, because the pending state that follows reads it for
  // OnVideoShareQueued.
  m_localId.store(localId);
  const char* number = remoteNumber ? remoteNumber : "";
  RCSE_TRACE_LINE(Method, "remote num:" << number);
  const SIP::Uri uri = m_formatter ? m_formatter(number) : SIP::Uri();
  RCSE_TRACE_LINE(Method, "formatted remote:" << text(uri.getAddress(true)));
  share->startVideoOut(uri, true);
}

void RcseVsInterface::stopVs(const char* sessionId) {
  static constexpr const char* Method = "RcseVsInterface::stopVs";
  // Both ids are copied once and tested for being empty, so an empty argument never matches a
  // direction without a session. A null, empty or unknown id stops both directions.
  const std::string in = InSessionId(), out = OutSessionId();
  if (sessionId && !in.empty() && in == sessionId) {
    stopVsIn();
  } else if (sessionId && !out.empty() && out == sessionId) {
    stopVsOut();
  } else {
    RCSE_TRACE_TEXT(Method, "Try stopping all");
    stopVsIn();
    stopVsOut();
  }
}

void RcseVsInterface::stopVsOut() {
  if (SAL::SmartPtr<RCS::VideoShareManager> share = manager()) share->stopVideoOut();
}

void RcseVsInterface::stopVsIn() {
  if (SAL::SmartPtr<RCS::VideoShareManager> share = manager()) share->stopVideoIn();
}

void RcseVsInterface::acceptVsIn() {
  if (SAL::SmartPtr<RCS::VideoShareManager> share = manager()) share->acceptVideoIn();
}

void RcseVsInterface::rejectVsIn() {
  if (SAL::SmartPtr<RCS::VideoShareManager> share = manager()) share->rejectVideoIn();
}

// A pending share counts as active too: any state other than kIdle does, in either direction.
bool RcseVsInterface::IsActiveSession() {
  const bool active = m_inState.load() != kIdle || m_outState.load() != kIdle;
  RCSE_TRACE_LINE("RcseVsInterface::IsActiveSession", "Is active = " << active);
  return active;
}

void RcseVsInterface::SetSendingRotation(int32_t rotation) {
  RCSE_TRACE_LINE("RcseVsInterface::SetSendingRotation", "Rotation = " << rotation);
  g_sendingRotation.store(rotation);
}

int32_t RcseVsInterface::SendingRotation() { return g_sendingRotation.load(); }

void RcseVsInterface::ClientConnected() { RCSE_TRACE_ENTRY("RcseVsInterface::ClientConnected"); }

void RcseVsInterface::ClientDisconnected() {
  RCSE_TRACE_ENTRY("RcseVsInterface::ClientDisconnected");
  if (!manager()) return;
  if (m_inState.load() != kPending) stopVsIn();
  if (m_outState.load() != kIdle) stopVsOut();
}

void RcseVsInterface::OnConfigurationChanged(const RcseConfigurationSnapshot&) {
  RCSE_TRACE_ENTRY("RcseVsInterface::OnConfigurationChanged");
}

void RcseVsInterface::OnRegistrationChanged(int32_t oldState, int32_t newState) {
  RCSE_TRACE_LINE("RcseVsInterface::OnRegistrationChanged", oldState << " -> " << newState);
}

// ---- listener

void RcseVsInterface::onVSOutState(int32_t state) { onState(true, state); }

void RcseVsInterface::onVSInState(int32_t state) { onState(false, state); }

void RcseVsInterface::onState(bool outgoing, int32_t state) {
  const char* Method = outgoing ? "RcseVsInterface::onVSOutState" : "RcseVsInterface::onVSInState";
  RCSE_TRACE_LINE(Method, (outgoing ? "out_state: " : "in_state: ") << state);
  SAL::SmartPtr<RCS::VideoShareManager> share = manager();
  if (!share) return;
  std::atomic<int32_t>& stored = outgoing ? m_outState : m_inState;
  // The exchange stores the new state and reveals the old one in one step, so a repeated state
  // raises no second event.
  if (stored.exchange(state) == state) return;

  const SIP::SipUri uri = share->getRemoteUri();
  std::string remote = text(uri.getUser());
  std::string nick = outgoing ? std::string() : text(uri.getDisplayName());
  {
    // The manager forgets the party as the last share ends, before it tells
    // of the end: the party of the share is kept so that the application
    // still learns which share ended.
    SAL::MutexLock lock(m_lock);
    std::string& keptRemote = outgoing ? m_outRemote : m_inRemote;
    if (remote.empty() && state == kIdle) remote = keptRemote;
    // Going idle clears the kept party, so a later share cannot end under the name of this one.
    keptRemote = state == kIdle ? std::string() : remote;
  }
  // Without a party no event is raised, though the new state is already stored and counts for
  // IsActiveSession.
  if (remote.empty()) {
    RCSE_TRACE_TEXT(Method, "Failure, remote NULL");
    return;
  }
  RCSE_TRACE_TEXT(Method, "Remote = " + remote);

  if (state == kPending) {
    // The id is made when a share becomes pending and stored before the application hears of it,
    // so a stopVs with that id already finds its direction.
    const std::string id = newSessionId();
    if (outgoing) {
      ResetInSessionInfo();
      {
        SAL::MutexLock lock(m_lock);
        m_outSessionId = id;
      }
      if (m_application) m_application->OnVideoShareQueued(remote.c_str(), m_localId.load(), id.c_str());
    } else {
      {
        SAL::MutexLock lock(m_lock);
        m_inSessionId = id;
      }
      // The received video comes here encoded, one sample of NAL units at
      // a time, for the application to decode.
      share->setIncomingSampleHandler(this);
      if (m_application) m_application->OnVideoShareRequest(remote.c_str(), "Hello World", id.c_str(), nick.c_str());
    }
  } else if (state == kActive) {
    const std::string id = outgoing ? OutSessionId() : InSessionId();
    const int32_t mode = outgoing ? orientationMode(uri) : 0;
    if (m_application) m_application->OnVideoShareStarted(remote.c_str(), id.c_str(), mode);
  } else if (state == kIdle) {
    std::string id;
    {
      SAL::MutexLock lock(m_lock);
      // Taking the id and clearing it is one step under the lock: the last event still carries it,
      // while stopVs no longer matches it.
      id.swap(outgoing ? m_outSessionId : m_inSessionId);
    }
    if (m_application) m_application->OnVideoShareTerminated(remote.c_str(), id.c_str());
  }
}

// Answers 1 only if the video session found for the remote party has the orientation extension. At
// each step where something is not found the answer is 2. The trace carries the name of
// onVSOutState, on whose behalf this runs.
int32_t RcseVsInterface::orientationMode(const SIP::Uri& remote) {
  static constexpr const char* Method = "RcseVsInterface::onVSOutState";
  SAL::SmartPtr<SIP::MediaDialogManager> dialogs;
  {
    SAL::MutexLock lock(m_lock);
    dialogs = m_dialogs;
  }
  if (!dialogs) return 2;
  SAL::SmartPtr<SIP::MediaDialog> dialog;
  dialogs->findDialog(dialog, remote);
  if (!dialog) return 2;
  RCSE_TRACE_TEXT(Method, "Found dialog");
  SIP::MediaSessionPtr session = dialog->getMediaSession("video");
  // The cast of a null pointer gives null, so the one test below covers both no session and a
  // session of another type.
  auto* rtp = dynamic_cast<SIP::RTPMediaSession*>(session.get());
  if (!rtp) return 2;
  RCSE_TRACE_TEXT(Method, "Found video session");
  const bool cvo = rtp->hasVideoOrientation();
  RCSE_TRACE_LINE(Method, "Is CVO supported by remote:" << cvo);
  const SIP::SDPMediaDescription& media = rtp->getLocalSDP();
  // The format lines are looked up for the trace alone and do not affect the answer.
  if (const SIP::SDPFormat* h264 = media.getFormatByName("H264/90000")) {
    SIP::SDPAttributeList attributes;
    media.getAttributesForFormat(h264->getPayloadType(), attributes);
    for (const SIP::SDPAttribute& attribute : attributes)
      if (attribute.getName() == "fmtp") RCSE_TRACE_TEXT(Method, "Found H264 fmtp line:" + text(attribute.getValue()));
  }
  return cvo ? 1 : 2;
}

// Passes on changes only: after 40 and 2, a second 40 and 2 is dropped, while 40 and 3 goes out.
// The application is called after the lock is released, with direction 1.
void RcseVsInterface::onCallHealthRemote(const SAL::aString&, int32_t latency, int32_t loss, int32_t, uint32_t) {
  {
    SAL::MutexLock lock(m_lock);
    if (m_remoteHealth[0] == latency && m_remoteHealth[1] == loss) return;
    m_remoteHealth[0] = latency;
    m_remoteHealth[1] = loss;
  }
  if (m_application) m_application->OnVideoShareCallHealth(1, latency, loss);
}

// Works like onCallHealthRemote on its own pair of figures, with direction 0.
void RcseVsInterface::onCallHealthLocal(const SAL::aString&, int32_t latency, int32_t loss, int32_t, uint32_t) {
  {
    SAL::MutexLock lock(m_lock);
    if (m_localHealth[0] == latency && m_localHealth[1] == loss) return;
    m_localHealth[0] = latency;
    m_localHealth[1] = loss;
  }
  if (m_application) m_application->OnVideoShareCallHealth(0, latency, loss);
}

// Goes out the same way as the NAL units of onMediaSample, not as an event of its own.
void RcseVsInterface::onVideoPacketLoss() {
  if (m_application) m_application->OnVideoShareMediaSample(kPacketLossNotice, sizeof kPacketLossNotice);
}

void RcseVsInterface::onMediaSample(SAL::MediaSample& sample) {
  static constexpr const char* Method = "RcseVsInterface::onMediaSample";
  const uint32_t size = sample.size();
  // An oversized sample is dropped whole, before its rotation is looked at.
  if (size > kMaxSampleSize) return;
  const int32_t rotation = int32_t(sample.getAttribute(kRotationAttribute));
  RCSE_TRACE_LINE(Method, "sample size: " << size << " extension: " << rotation);
  // The application is told of a new rotation before it gets the units of the sample that brought
  // it.
  if (rotation != m_receivingRotation.load()) UpdateReceivingRotation(rotation);
  const uint8_t* p = sample.data();
  if (!p || !m_application) return;
  uint32_t left = size;
  while (left > 0) {
    // A length prefix that does not fit, or a unit longer than what is
    // left, ends the walk.
    const uint64_t nal = left >= 4 ? readLength(p) : UINT64_MAX;
    // The sum is made in 64 bits, since in 32 bits a length of FFFFFFFF plus 4 would wrap to 3 and
    // pass. The short remainder must be tested first, because its UINT64_MAX wraps as well. Units
    // passed on before a bad length stay delivered.
    if (left < 4 || nal + 4 > left) {
      RCSE_TRACE_LINE(Method, " Overflow: nal size " << (left >= 4 ? int64_t(nal) : -1) << " + 4 exceeds size left "
                                                     << left);
      return;
    }
    // The length prefix goes out with its unit. In a 20-byte sample with lengths 6 and 6, two
    // units of 10 bytes are sent and nothing is left. A length of 0 still moves on by 4, so the
    // loop ends.
    const uint32_t unit = uint32_t(nal) + 4;
    m_application->OnVideoShareMediaSample(p, unit);
    p += unit;
    left -= unit;
  }
}

void RcseVsInterface::ResetOutSessionInfo() {
  SAL::MutexLock lock(m_lock);
  // After this a first report of 0 and 0 counts as unchanged and is not passed on.
  m_remoteHealth[0] = m_remoteHealth[1] = 0;
}

void RcseVsInterface::ResetInSessionInfo() {
  {
    SAL::MutexLock lock(m_lock);
    m_localHealth[0] = m_localHealth[1] = 0;
  }
  // The application is not told of this reset; the next sample with a rotation other than 0 is
  // reported as a change.
  m_receivingRotation.store(0);
}

void RcseVsInterface::UpdateReceivingRotation(int32_t value) {
  m_receivingRotation.store(value);
  if (m_application) m_application->OnUpdateReceivingRotation(value);
}

// ---------------------------------------------------------------- VesmoVideoIn

VesmoVideoIn::VesmoVideoIn() {
  SAL::MutexLock lock(m_sampleLock);
  m_sample.setFormat("H264/90000");
  m_sample.reserve(kSampleCapacity);
}

// Withdraws this source from the datapath if it is still registered; otherwise this does nothing.
VesmoVideoIn::~VesmoVideoIn() { closeVsDataQueue(); }

void VesmoVideoIn::install() { SAL::VideoIn::setMaker(&VesmoVideoIn::make); }

SAL::SmartPtr<SAL::VideoIn> VesmoVideoIn::make() {
  SAL::SmartPtr<SAL::VideoIn> camera;
  camera.attach(new VesmoVideoIn);
  return camera;
}

bool VesmoVideoIn::IsQueueOpen() { return g_queueOpen.load(); }

// Offers a single size, the only one that open() accepts.
int VesmoVideoIn::getSupportedResolutions(SAL::Array<SAL::VideoResolution>& out) {
  out.removeAll();
  out.add(SAL::VideoResolution(kWidth, kHeight));
  return out.size();
}

// The queue is opened before the size is checked, so close() or the destructor has to follow even
// a false result. A handler that is not a sample handler is not told the size, and opening still
// succeeds.
bool VesmoVideoIn::open(int32_t width, int32_t height, int32_t) {
  RCSE_TRACE_LINE("VesmoVideoIn::open", " width:" << width << ", height:" << height);
  m_closed.store(false);
  createVsDataQueue();
  if (width != kWidth || height != kHeight) return false;
  SAL::SmartPtr<SAL::MediaHandler> handler = getPrimaryHandler();
  if (auto* sink = dynamic_cast<SAL::MediaSampleHandler*>(handler.get())) sink->setBitmapInfo(kWidth, kHeight, 0, 0);
  return true;
}

void VesmoVideoIn::setSize(int32_t, int32_t) {}

void VesmoVideoIn::close() {
  // Set before the queue closes, so that frames arriving during the closing are turned away by
  // MediaReceived.
  m_closed.store(true);
  closeVsDataQueue();
}

// Answers for the whole process: it is also true for a source other than the one that opened the
// queue.
bool VesmoVideoIn::isOpen() { return g_queueOpen.load(); }

void VesmoVideoIn::applyValue(int32_t, int32_t) {}

void VesmoVideoIn::createVsDataQueue() {
  bool expected = false;
  // Only one source wins the exchange. A second one returns without owning the queue and is not
  // registered for frames.
  if (!g_queueOpen.compare_exchange_strong(expected, true)) return;
  m_ownsQueue.store(true);
  SAL::Timeval now;
  SAL::Time::getTimeOfDay(now);
  // Seconds and microseconds become milliseconds: 5 s and 250000 us give 5250.
  m_startTime.store(now.tv_sec * 1000 + now.tv_usec / 1000);
  if (RcseVsApplicationInterface* application = RcseVsInterface::CameraTarget())
    application->OnVideoShareOpenMedia(this);
}

void VesmoVideoIn::closeVsDataQueue() {
  // Only the source that opened the queue closes it: the datapath never
  // keeps a source that is gone.
  if (!m_ownsQueue.exchange(false)) return;
  if (RcseVsApplicationInterface* application = RcseVsInterface::CameraTarget())
    application->OnVideoShareCloseMedia(this);
  // Released last: were it cleared earlier, another source could open the queue and register
  // before this one had been withdrawn.
  g_queueOpen.store(false);
}

// A frame is four leading bytes followed by one NAL unit. Those four bytes are not read but
// replaced by the unit's big-endian length: a frame of 1204 bytes gets 00 00 04 B0, which is 1200.
// Frames shorter than four bytes are dropped.
void VesmoVideoIn::MediaReceived(const uint8_t* bytes, uint32_t length, int32_t timeMs) {
  static constexpr const char* Method = "VesmoVideoIn::MediaReceived";
  if (!bytes || length < 4 || m_closed.load()) {
    RCSE_TRACE_TEXT(Method, "MediaReceived, empty data!");
    return;
  }
  // Counts accepted frames, including those dropped further down because no handler is set.
  m_frames.fetch_add(1);
  SAL::SmartPtr<SAL::MediaHandler> handler = getPrimaryHandler();
  auto* sink = dynamic_cast<SAL::MediaSampleHandler*>(handler.get());
  // Held until the handler returns, because the one sample buffer is reused for each frame and
  // must not change while it is read. The handler must therefore not call back into MediaReceived.
  SAL::MutexLock lock(m_sampleLock);
  m_sample.setFormat("H264/90000");
  m_sample.resize(length);
  uint8_t* data = m_sample.data();
  if (!data) return;
  const uint32_t nal = length - 4;
  data[0] = uint8_t(nal >> 24);
  data[1] = uint8_t(nal >> 16);
  data[2] = uint8_t(nal >> 8);
  data[3] = uint8_t(nal);
  std::memcpy(data + 4, bytes + 4, nal);
  uint8_t flag = 0;
  // A frame of exactly four bytes has no NAL header to look at and keeps flag 0. Otherwise the low
  // five bits of the header are the H.264 unit type: 0x65 gives 5 and so flag 1, 0x67 gives 7 and
  // so flag 8.
  if (length >= 5) {
    switch (bytes[4] & 0x1F) {
      case 5: flag = 1; break;    // instantaneous decoder refresh
      case 7: flag = 8; break;    // sequence parameter set
      case 8: flag = 16; break;   // picture parameter set
      default: break;
    }
  }
  // Set for each frame, 0 included, since the reused sample would otherwise keep the flag of the
  // frame before.
  m_sample.setFlag(flag);
  // Milliseconds to the 90 kHz clock of the RTP time stamps.
  m_sample.setTimestamp(int64_t(timeMs) * 90);
  if (!sink) {
    RCSE_TRACE_TEXT(Method, "MediaReceived, handler not set!!");
    return;
  }
  // Read anew for each frame, so a change by SetSendingRotation takes effect with the next frame
  // sent.
  m_sample.setAttribute(RcseVsInterface::kRotationAttribute, uint32_t(RcseVsInterface::SendingRotation()));
  sink->onMediaSample(m_sample);
}
