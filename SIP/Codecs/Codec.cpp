// The codec base: sample loop, output pool, error latching and statistics.
#include "SIP/Codecs/Codec.h"

#include <chrono>
#include <cstdio>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"

// Runs media samples through a codec and hands the results to the next stage, on the thread that
// delivers the input. A sample is refused when the codec is not ready, when it carries a media
// error or when an earlier error was latched; otherwise it goes, whole or in fixed-size chunks,
// through a timed process() call into an output sample lent by a pool. An error that the next
// stage marks on that output is latched and reported to the listener. Video decoders put a
// key-frame gate in front of this loop.
SAL_LOG_CHANNEL(getLogCodec, "sip.codec")
SAL_LOG_CHANNEL(getLogVideoDecoder, "sip.videodecoder")

namespace SIP {

namespace {

constexpr int64_t kReportIntervalMs = 20000;
constexpr int64_t kTicksPerSecond = 1000000000;  // monotonic nanoseconds

int64_t highResolutionTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The frame-rate text: whole rates where the fraction is negligible, one or
// two decimals otherwise.
aString frameRateText(int64_t whole, int64_t hundredths) {
  char buf[48];
  // From 6 up one decimal is printed, so 14.47 gives "14.5", while 5.03 keeps both decimals.
  // Hundredths of 95 and more must take the whole + 1 branch first, since (95 + 5) / 10 would
  // print 10 as the decimal; 29.97 becomes "30".
  if (hundredths <= 2 || (whole >= 6 && hundredths < 5))
    snprintf(buf, sizeof buf, "%d", int(whole));
  else if (hundredths >= 98)
    snprintf(buf, sizeof buf, "%d", int(whole + 1));
  else if (whole < 6)
    snprintf(buf, sizeof buf, "%d.%02d", int(whole), int(hundredths));
  else if (hundredths >= 95)
    snprintf(buf, sizeof buf, "%d", int(whole + 1));
  else
    snprintf(buf, sizeof buf, "%d.%d", int(whole), int((hundredths + 5) / 10));
  return aString(buf);
}

// For 500 calls that took 1 s together within 20 s of wall time, hundredfold is 500 * 100000 /
// 20000 = 2500, a rate of 25. The time per call is 1000000 / 500 = 2000 us, printed as 2.000 ms,
// and the share is 500, printed as 5.00%.
aString statisticsPart(uint32_t calls, int64_t ticks, int64_t wallMs) {
  // The wall time is 0 while the first and the latest call fall in the same millisecond, and it is
  // a divisor below.
  if (wallMs <= 0) wallMs = 1;
  const int64_t hundredfold = int64_t(calls) * 100000 / wallMs;  // calls per second x 100
  const int64_t whole = hundredfold / 100;
  const int64_t hundredths = hundredfold % 100;
  const aString rate = frameRateText(whole, hundredths);
  const int64_t usPerCall = calls ? ticks / (kTicksPerSecond / 1000000) / calls : 0;
  // Share of the wall time, in hundredths of a percent.
  const int64_t share = ticks / (kTicksPerSecond / 1000000) * 10000 / (wallMs * 1000);
  const double exact = double(calls) * 1000.0 / double(wallMs);
  const int64_t exactHundredths = int64_t(exact * 100.0) % 100;
  char buf[256];
  snprintf(buf, sizeof buf,
           "%d calls (%s frames per sec, %d.%03d ms per frame, or %d.%02d%% of CPU)                   "
           "(%d.%02d : %d.%02d : %f)",
           int(calls), rate.c_str(), int(usPerCall / 1000), int(usPerCall % 1000), int(share / 100), int(share % 100),
           int(exact), int(exactHundredths), int(whole), int(hundredths), exact);
  return aString(buf);
}

}  // namespace

// ---- Codec -------------------------------------------------------------------

Codec::Codec() = default;

Codec::~Codec() {
  logStatistics(true);
  m_freeSamples.clear();
}

void Codec::setHandler(SAL::MediaSampleHandler* handler) {
  SAL::MutexLock lock(m_lock);
  m_outputHandler = handler;
}

// The returned holder keeps the handler alive after the lock is released, so processChunk can call
// it unlocked even while another thread replaces it.
SAL::SmartPtr<SAL::MediaSampleHandler> Codec::getHandler() {
  SAL::MutexLock lock(m_lock);
  return m_outputHandler;
}

int32_t Codec::setParameter(int32_t id, int32_t value, const char* text) {
  SAL_LOG_WARN(getLogCodec, "(%d, %d, %s) - NOT IMPLEMENTED", int(id), int(value), text ? text : "");
  return 0;
}

void Codec::getFormats(SAL::Array<aString>& out) { (void)out; }

void Codec::setEventListener(CodecEventListener* listener) {
  SAL::MutexLock lock(m_lock);
  m_eventListener = listener;
}

void Codec::reportMediaError(uint32_t code) {
  SAL::SmartPtr<CodecEventListener> listener;
  {
    // The listener is copied under the lock and called after its release, so a callback that sets
    // a new listener does not wait for a lock its own thread holds.
    SAL::MutexLock lock(m_lock);
    listener = m_eventListener;
  }
  if (listener) listener->onMediaError(code);
}

void Codec::onMediaSample(SAL::MediaSample& input) {
  if (!canProcess(input)) {
    SAL_LOG_WARN(getLogCodec, "encoder or decoder is not ready (input type %s, output type %s)",
                 input.getFormat().c_str(), m_outputType.c_str());
    return;
  }
  if (const uint32_t code = getMediaError(input)) {
    m_mediaError = code;
    SAL_LOG_WARN(getLogCodec, "%s(): Input marked media error %d", "onMediaSample", int(code));
    reportMediaError(code);
    return;
  }
  // Nothing in this class clears the latched code, so after one media error the codec object
  // refuses further input for good.
  if (m_mediaError) {
    SAL_LOG_WARN(getLogCodec, "%s(): Cannot proceed due to previous media error %d", "onMediaSample",
                 int(m_mediaError));
    return;
  }
  const uint32_t frameSize = getInputFrameSize();
  if (frameSize == 0) {
    processChunk(input);
    return;
  }
  m_chunker.setFrameSize(frameSize);
  // After the first pass the input is empty: later passes drain what the
  // chunker still holds (clearing frees a block above the keep limit).
  while (m_chunker.assemble(input)) {
    processChunk(input);
    input.clear(false);
    if (m_mediaError) break;
  }
}

void Codec::processChunk(SAL::MediaSample& input) {
  SAL::MediaSample* output = m_freeSamples.get();
  output->setFormat(m_outputType.c_str());
  // The input's timestamp exactly; the time in ms follows from it (a time
  // set in ms would round the timestamp to whole milliseconds).
  output->setTimestamp(input.getTimestamp());
  output->clear(false);
  // A process() that succeeds without output counts as a good call but hands nothing on. The
  // handler is fetched per chunk, so a change by setHandler takes effect at the next one.
  if (timedProcess(input, *output) && output->size() > 0) {
    SAL::SmartPtr<SAL::MediaSampleHandler> handler = getHandler();
    if (handler) {
      handler->onMediaSample(*output);
      checkOutputDeviceError(*output);
    }
  }
  m_freeSamples.put(output);  // clears it and frees a large block
}

// Reads the error back from the very sample the handler was given, so it must run before that
// sample returns to the pool, which clears it.
bool Codec::checkOutputDeviceError(SAL::MediaSample& output) {
  const uint32_t code = getMediaError(output);
  if (!code) return false;
  m_mediaError = code;
  SAL_LOG_WARN(getLogCodec, "%s(): Handler reported media error %d", "checkOutputDeviceError", int(code));
  reportMediaError(code);
  return true;
}

bool Codec::timedProcess(SAL::MediaSample& input, SAL::MediaSample& output) {
  m_nowMs = SAL::Time::currentTimeMs();
  if (m_startMs == 0) {
    m_startMs = m_nowMs;
    m_lastReportMs = m_nowMs;
  }
  const uint32_t bytesIn = input.size();
  const int64_t begin = highResolutionTicks();
  const bool ok = process(input, output);
  const int64_t spent = highResolutionTicks() - begin;
  if (ok) {
    m_okTicks += spent;
    ++m_okCalls;
    m_okBytesIn += bytesIn;
    m_okBytesOut += output.size();
  } else {
    m_failTicks += spent;
    ++m_failCalls;
    m_failBytesIn += bytesIn;
  }
  if (m_nowMs - m_lastReportMs > kReportIntervalMs) {
    // Advancing by the interval instead of jumping to the present keeps the reports on a fixed
    // grid. After a pause of 65 s the mark moves by 20 s per call, so three calls in a row report
    // before it has caught up.
    m_lastReportMs += kReportIntervalMs;
    logStatistics(false);
  }
  return ok;
}

aString Codec::formatStatistics() const {
  if (m_okCalls == 0 && m_failCalls == 0) return aString();
  // The span ends at the start of the latest process() call, not at the present, so idle time
  // before the closing report does not lower the rates.
  const int64_t wallMs = m_nowMs - m_startMs;
  aString ok;
  aString failed;
  if (m_okCalls) ok = statisticsPart(m_okCalls, m_okTicks, wallMs);
  if (m_failCalls) {
    failed = "Failed ";
    failed.append(statisticsPart(m_failCalls, m_failTicks, wallMs).c_str());
  }
  char head[512];
  snprintf(head, sizeof head, "stats for '%s' => '%s': ", m_inputType.c_str(), m_outputType.c_str());
  aString line(head);
  line.append(ok.c_str());
  line.append(" ");
  line.append(failed.c_str());
  return line;
}

void Codec::logStatistics(bool final) {
  if (m_okCalls == 0 && m_failCalls == 0) return;
  const int level = final ? SAL::LOG_INFO : SAL::LOG_DEBUG;
  if (!getLogCodec(level)) return;
  const aString line = formatStatistics();
  if (final)
    SAL_LOG_INFO(getLogCodec, "%s", line.c_str());
  else
    SAL_LOG_DEBUG(getLogCodec, "%s", line.c_str());
}

// ---- VideoCodec ----------------------------------------------------------------

VideoCodec::VideoCodec() : m_frameRate(3000) {}

void VideoCodec::countFrame() { m_frameRate.add(); }

double VideoCodec::getFrameRate() { return m_frameRate.getRate(); }

// ---- VideoDecoder --------------------------------------------------------------

void VideoDecoder::onMediaSample(SAL::MediaSample& sample) {
  // Bit 0 of the flag marks a key frame. A sample dropped here does not reach the base loop, so it
  // appears neither in the statistics nor in the error checks.
  if (m_waitingForKeyFrame) {
    if (!(sample.getFlag() & 1)) return;
    m_waitingForKeyFrame = false;
  }
  Codec::onMediaSample(sample);
}

void VideoDecoder::onPacketsLost(int32_t count) {
  SAL_LOG_INFO(getLogVideoDecoder, "%s(%d), waiting for key frame", "onPacketsLost", int(count));
  m_waitingForKeyFrame = SAL::ConfigurationStore::getInt("Video.StopDecodingOnFrameLoss", 1) != 0;
}

}  // namespace SIP
