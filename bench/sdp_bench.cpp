// Session description parse and generate: a plain audio offer, a
// video offer with the typed attributes (extension maps, RTCP feedback,
// preconditions), and an audio+video+MSRP offer; plus the equality test used
// to tell a re-offer from a change. Addresses are numeric, so no resolver is
// involved.
#include <benchmark/benchmark.h>

#include <cstring>

#include "SIP/Types/SDPSession.h"

namespace {

// Times parsing, generating and comparing session descriptions, one operation at a time and as a
// parse-then-generate round trip. The sample texts are constants reached through one table, whose
// index is the benchmark's argument; the equality test takes the largest sample directly. Setup
// parses stay outside the timed loops, and results go through DoNotOptimize so that the compiler
// can't drop the work.
const char kAudio[] =
    "v=0\r\n"
    "o=- 1234 1 IN IP4 10.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 10.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 97\r\n"
    "a=ptime:20\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:97 AMR/8000/1\r\n"
    "a=fmtp:97 octet-align=1\r\n";

// Bandwidth and extmap lines occur at both session and media level here, so both places are
// exercised; the last rtcp-fb line uses the wildcard instead of a payload type.
const char kVideo[] =
    "v=0\r\n"
    "o=alice 2890844526 2890844527 IN IP4 192.0.2.1\r\n"
    "s=Call\r\n"
    "c=IN IP4 192.0.2.1\r\n"
    "b=AS:512\r\n"
    "t=0 0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "m=video 5002 RTP/AVPF 96 97\r\n"
    "b=AS:400\r\n"
    "a=curr:qos local sendrecv\r\n"
    "a=curr:qos remote none\r\n"
    "a=des:qos mandatory local sendrecv\r\n"
    "a=des:qos optional remote sendrecv\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
    "a=rtpmap:97 H263-2000/90000\r\n"
    "a=framesize:97 176-144\r\n"
    "a=extmap:2/sendonly urn:3gpp:video-orientation\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:* ccm fir\r\n";

// Payload types 0 and 8 are static and have no rtpmap. The sprop-parameter-sets value itself
// contains '=' and ',', and the message section has '*' as its format instead of a number.
const char kMulti[] =
    "v=0\r\n"
    "o=- 3749208551 3749208552 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 104 102 0 8 101\r\n"
    "a=rtpmap:104 AMR-WB/16000/1\r\n"
    "a=fmtp:104 octet-align=1\r\n"
    "a=rtpmap:102 AMR/8000/1\r\n"
    "a=fmtp:102 mode-change-capability=2;max-red=0\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=maxptime:240\r\n"
    "m=video 49172 RTP/AVP 96\r\n"
    "b=AS:384\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=42c00c;packetization-mode=1;sprop-parameter-sets=Z0LADJZUCg+I,aM4JiA==\r\n"
    "a=framesize:96 320-240\r\n"
    "a=extmap:7 urn:3gpp:video-orientation\r\n"
    "m=message 2855 TCP/MSRP *\r\n"
    "a=accept-types:message/cpim application/im-iscomposing+xml\r\n"
    "a=accept-wrapped-types:text/plain message/imdn+xml\r\n"
    "a=path:msrp://192.0.2.10:2855/9d8f7a6s;tcp\r\n"
    "a=setup:active\r\n";

// The order must match the argument name audio0_video1_multi2, and the length the inclusive
// DenseRange(0, 2) below: argument 2 selects kMulti.
const char* const kTexts[] = {kAudio, kVideo, kMulti};

void BM_SDP_Parse(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  for (auto _ : state) {
    // A new object for each pass, so its construction and destruction are timed too and nothing
    // carries over from the pass before.
    SIP::SDP sdp;
    const bool ok = sdp.Parse(text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(strlen(text)));
}
BENCHMARK(BM_SDP_Parse)->ArgName("audio0_video1_multi2")->DenseRange(0, 2);

void BM_SDP_Generate(benchmark::State& state) {
  SIP::SDP sdp;
  if (!sdp.Parse(kTexts[state.range(0)])) {
    state.SkipWithError("parse failed");
    return;
  }
  // Declared outside the loop because its length is read afterwards for the byte count.
  aString out;
  for (auto _ : state) {
    sdp.Generate(out);
    benchmark::DoNotOptimize(out.c_str());
  }
  // Counts generated bytes, not input bytes: the length of the last output times the iterations.
  state.SetBytesProcessed(int64_t(state.iterations()) * out.getLength());
}
BENCHMARK(BM_SDP_Generate)->ArgName("audio0_video1_multi2")->DenseRange(0, 2);

void BM_SDP_ParseGenerateRoundTrip(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  aString out;
  for (auto _ : state) {
    SIP::SDP sdp;
    sdp.Parse(text);
    sdp.Generate(out);
    benchmark::DoNotOptimize(out.c_str());
  }
}
BENCHMARK(BM_SDP_ParseGenerateRoundTrip)->ArgName("audio0_video1_multi2")->DenseRange(0, 2);

void BM_SDP_Equality(benchmark::State& state) {
  // Two separately parsed objects with equal content, so there is no difference at which the
  // comparison could stop early.
  SIP::SDP a, b;
  a.Parse(kMulti);
  b.Parse(kMulti);
  for (auto _ : state) {
    const bool same = a == b;
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_SDP_Equality);

}  // namespace
