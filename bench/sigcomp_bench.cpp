// bench-links: sipsigcomp ZLIB::ZLIB
// SigComp on typical SIP messages (REGISTER refresh, INVITE with SDP, 200 OK
// with SDP, MESSAGE), each following an acknowledged REGISTER in a running
// compartment (partial state identifier, deflate history of the REGISTER).
//
// BM_SideBySide measures, in one run and in interleaved rounds, the thread
// CPU time per message of
//   - our compression (the manager's compressBytes in the running
//     compartment, the peer's acknowledgement of the REGISTER state applied
//     after each message so that every message continues from it) beside zlib
//     deflate with the same settings (level 6, raw, 2048-byte window, memory
//     level 8, fixed codes) and the same history, given as a preset
//     dictionary on a reused stream;
//   - our decompression (the manager's decompress: the UDVM in its fresh
//     memory) beside zlib inflate with the same 2048-byte window and history
//     into a reused buffer; the same message decoded again saves the same
//     state, whose digest the state memory then keeps (as for a
//     retransmission), so a second column decodes messages that differ in
//     one byte, each saving a state not seen before;
// and prints the medians, the ratios and the sizes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SAL/Utils/Digest.h"
#include "SIP/Stack/SigComp/SigCompManager.h"
#include "SIP/Stack/SigComp/Udvm.h"
#include "SIP/Stack/SigComp/UdvmCompressorDeflate.h"
#include "SIP/Stack/SigComp/UdvmStateHandler.h"

namespace {

const char kRegister[] =
    "REGISTER sip:ims.mnc001.mcc001.3gppnetwork.org SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.20.30.40:5060;branch=z9hG4bK3f1a9c2e01;rport;comp=sigcomp;"
    "sigcomp-id=\"urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6\"\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>;tag=8a7d6c5b\r\n"
    "To: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>\r\n"
    "Call-ID: 4a5b6c7d8e9f0a1b2c3d4e5f@10.20.30.40\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Contact: <sip:+15551234567@10.20.30.40:5060;comp=sigcomp>;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\";"
    "+g.oma.sip-im;+sip.instance=\"<urn:gsma:imei:35123456-789012-0>\";expires=600000\r\n"
    "Authorization: Digest username=\"001011234567890@ims.mnc001.mcc001.3gppnetwork.org\","
    "realm=\"ims.mnc001.mcc001.3gppnetwork.org\",nonce=\"Mzk4NzY1NDMyMTAxMjM0NTY3ODkwYWJjZGVm\","
    "uri=\"sip:ims.mnc001.mcc001.3gppnetwork.org\",response=\"6629fae49393a05397450978507c4ef1\",algorithm=AKAv1-MD5\r\n"
    "Supported: path,gruu,sec-agree\r\n"
    "Require: sec-agree\r\n"
    "Proxy-Require: sec-agree\r\n"
    "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,PRACK,MESSAGE,OPTIONS,NOTIFY,REFER\r\n"
    "User-Agent: Dorvel/1.0\r\n"
    "Expires: 600000\r\n"
    "Content-Length: 0\r\n\r\n";

const char kInvite[] =
    "INVITE sip:+15557654321@ims.mnc001.mcc001.3gppnetwork.org;user=phone SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.20.30.40:5060;branch=z9hG4bK77ef4c2312983.1;rport;comp=sigcomp\r\n"
    "Max-Forwards: 70\r\n"
    "Route: <sip:pcscf.ims.mnc001.mcc001.3gppnetwork.org:5060;lr;comp=sigcomp>\r\n"
    "From: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>;tag=9fxced76sl\r\n"
    "To: <tel:+15557654321>\r\n"
    "Call-ID: 3848276298220188511@10.20.30.40\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:+15551234567@10.20.30.40:5060;comp=sigcomp>;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"\r\n"
    "P-Preferred-Identity: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>\r\n"
    "Accept-Contact: *;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"\r\n"
    "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,PRACK,MESSAGE,OPTIONS,NOTIFY,REFER\r\n"
    "Supported: 100rel,timer,precondition\r\n"
    "Session-Expires: 1800\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 412\r\n\r\n"
    "v=0\r\n"
    "o=- 1234567890 1234567890 IN IP4 10.20.30.40\r\n"
    "s=-\r\n"
    "c=IN IP4 10.20.30.40\r\n"
    "t=0 0\r\n"
    "m=audio 49152 RTP/AVP 104 110 102 108 105 100\r\n"
    "b=AS:49\r\n"
    "a=rtpmap:104 AMR-WB/16000/1\r\n"
    "a=fmtp:104 mode-change-capability=2;max-red=0\r\n"
    "a=rtpmap:110 AMR-WB/16000/1\r\n"
    "a=fmtp:110 octet-align=1;mode-change-capability=2;max-red=0\r\n"
    "a=rtpmap:102 AMR/8000/1\r\n"
    "a=rtpmap:105 telephone-event/16000\r\n"
    "a=rtpmap:100 telephone-event/8000\r\n"
    "a=ptime:20\r\n"
    "a=maxptime:240\r\n"
    "a=curr:qos local none\r\n"
    "a=curr:qos remote none\r\n"
    "a=des:qos mandatory local sendrecv\r\n"
    "a=des:qos optional remote sendrecv\r\n"
    "a=sendrecv\r\n";

const char kRegisterOk[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 10.20.30.40:5060;branch=z9hG4bK3f1a9c2e01;rport=5060;received=10.20.30.40;comp=sigcomp\r\n"
    "From: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>;tag=8a7d6c5b\r\n"
    "To: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>;tag=a6c85cf\r\n"
    "Call-ID: 4a5b6c7d8e9f0a1b2c3d4e5f@10.20.30.40\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Contact: <sip:+15551234567@10.20.30.40:5060;comp=sigcomp>;expires=600000\r\n"
    "Path: <sip:term@pcscf.ims.mnc001.mcc001.3gppnetwork.org;lr>\r\n"
    "Service-Route: <sip:orig@scscf.ims.mnc001.mcc001.3gppnetwork.org;lr>\r\n"
    "P-Associated-URI: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>, <tel:+15551234567>\r\n"
    "Content-Length: 0\r\n\r\n";

const char kInviteOk[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 10.20.30.40:5060;branch=z9hG4bK77ef4c2312983.1;rport=5060;received=10.20.30.40;comp=sigcomp\r\n"
    "Record-Route: <sip:pcscf.ims.mnc001.mcc001.3gppnetwork.org:5060;lr;comp=sigcomp>\r\n"
    "From: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>;tag=9fxced76sl\r\n"
    "To: <tel:+15557654321>;tag=314159\r\n"
    "Call-ID: 3848276298220188511@10.20.30.40\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:+15557654321@10.50.60.70:5060>;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"\r\n"
    "P-Asserted-Identity: <sip:+15557654321@ims.mnc001.mcc001.3gppnetwork.org>\r\n"
    "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,PRACK,MESSAGE,OPTIONS,NOTIFY,REFER\r\n"
    "Supported: 100rel,timer\r\n"
    "Require: timer\r\n"
    "Session-Expires: 1800;refresher=uac\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 429\r\n\r\n"
    "v=0\r\n"
    "o=- 2890844527 2890844528 IN IP4 10.50.60.70\r\n"
    "s=-\r\n"
    "c=IN IP4 10.50.60.70\r\n"
    "t=0 0\r\n"
    "m=audio 31000 RTP/AVP 104 105\r\n"
    "b=AS:49\r\n"
    "a=rtpmap:104 AMR-WB/16000/1\r\n"
    "a=fmtp:104 mode-change-capability=2;max-red=0\r\n"
    "a=rtpmap:105 telephone-event/16000\r\n"
    "a=ptime:20\r\n"
    "a=maxptime:240\r\n"
    "a=curr:qos local sendrecv\r\n"
    "a=curr:qos remote none\r\n"
    "a=des:qos mandatory local sendrecv\r\n"
    "a=des:qos mandatory remote sendrecv\r\n"
    "a=conf:qos remote sendrecv\r\n"
    "a=sendrecv\r\n";

const char kMessage[] =
    "MESSAGE sip:+15557654321@ims.mnc001.mcc001.3gppnetwork.org SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.20.30.40:5060;branch=z9hG4bK5e12d03b7a;rport;comp=sigcomp\r\n"
    "Max-Forwards: 70\r\n"
    "Route: <sip:pcscf.ims.mnc001.mcc001.3gppnetwork.org:5060;lr;comp=sigcomp>\r\n"
    "From: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>;tag=c0ffee12\r\n"
    "To: <sip:+15557654321@ims.mnc001.mcc001.3gppnetwork.org>\r\n"
    "Call-ID: 6b1c2d3e4f5a6978@10.20.30.40\r\n"
    "CSeq: 1 MESSAGE\r\n"
    "P-Preferred-Identity: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>\r\n"
    "Accept-Contact: *;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.msg\"\r\n"
    "Content-Type: message/cpim\r\n"
    "Content-Length: 348\r\n\r\n"
    "From: <sip:+15551234567@ims.mnc001.mcc001.3gppnetwork.org>\r\n"
    "To: <sip:+15557654321@ims.mnc001.mcc001.3gppnetwork.org>\r\n"
    "DateTime: 2024-05-14T09:21:37.000Z\r\n"
    "NS: imdn <urn:ietf:params:imdn>\r\n"
    "imdn.Message-ID: Xs8mG2aPq\r\n"
    "imdn.Disposition-Notification: positive-delivery, display\r\n"
    "\r\n"
    "Content-Type: text/plain;charset=UTF-8\r\n"
    "\r\n"
    "See you at the station at ten?";

// The refresh of the REGISTER above: new branch, CSeq, nonce and response.
std::string refresh() {
  std::string text = kRegister;
  auto replace = [&](const char* from, const char* to) { text.replace(text.find(from), strlen(from), to); };
  replace("z9hG4bK3f1a9c2e01", "z9hG4bK9b27de4410");
  replace("CSeq: 2", "CSeq: 3");
  replace("Mzk4NzY1NDMyMTAxMjM0NTY3ODkwYWJjZGVm", "NTU0ZjYwYTFiMmMzZDRlNWY2MDcxODI5M2E0");
  replace("6629fae49393a05397450978507c4ef1", "0a4f113b5e82c1d9f7a6b34c2de17f90");
  return text;
}
const std::string kRefresh = refresh();

// The messages measured; each follows the acknowledged REGISTER.
constexpr int KINDS = 4;
const char* kindName(int kind) {
  static const char* const names[KINDS] = {"REGISTER", "INVITE+SDP", "200+SDP", "MESSAGE"};
  return names[kind];
}
const std::string& kindText(int kind) {
  static const std::string texts[KINDS] = {kRefresh, kInvite, kInviteOk, kMessage};
  return texts[kind];
}
const uint8_t* bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }
const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

const char kId[] = "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6";

// Our side of a running compartment whose REGISTER the peer acknowledged,
// and the peer (which holds the REGISTER's state).
struct Running {
  SIP::SigCompManagerImpl ours;
  SIP::SigCompManagerImpl peer{true};
  SIP::SigCompCompartmentPtr compartment;
  SIP::UdvmResult ack;  // the feedback part of the peer's reply
  size_t registerSize = 0;

  Running() {
    compartment = ours.createCompartment(kId);
    // The peer here decodes the measured messages without storing their
    // states, so the REGISTER's stays there for every one of them.
    compartment->setPeerStates(SIZE_MAX);
    peer.createCompartment(kId);
    std::vector<uint8_t> wire;
    ours.compressBytes(bytes(kRegister), strlen(kRegister), kId, wire, false);
    registerSize = wire.size();
    SIP::UdvmResult atPeer;
    if (peer.decompress(wire.data(), wire.size(), false, atPeer) != 0 || !peer.applyResult(kId, atPeer)) abort();
    std::vector<uint8_t> reply;
    peer.compressBytes(bytes(kRegisterOk), strlen(kRegisterOk), kId, reply, false);
    if (ours.decompress(reply.data(), reply.size(), false, ack) != 0 || !ours.applyResult(kId, ack)) abort();
    ack.operations.clear();
    ack.output.clear();
  }
  // One message in the running compartment; the peer's acknowledgement of
  // the REGISTER's state keeps it the state that the next one continues.
  void compress(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    ours.compressBytes(bytes(text), text.size(), kId, out, false);
    compartment->applyResult(ours.stateHandler(), ack);
  }
};

// The deflate data of a SigComp message that refers to a state.
size_t deflateDataOffset(const std::vector<uint8_t>& message) {
  size_t pos = 1;
  if (message[0] & 0x04) pos += (message[1] & 0x80) ? 1 + (message[1] & 0x7F) : 1;
  return pos + 3 + 3 * (message[0] & 0x03);
}

// The deflate settings of the compressor.
constexpr int kLevel = 6, kWindowBits = 11, kMemLevel = 8, kStrategy = Z_FIXED;
constexpr size_t kWindow = size_t(1) << kWindowBits;

// The history as a preset dictionary: its last 2048 bytes at most.
const uint8_t* historyTail(size_t& length) {
  length = std::min(strlen(kRegister), kWindow);
  return bytes(kRegister) + strlen(kRegister) - length;
}

// zlib deflate of one message with the history given as a preset
// dictionary, on a reused stream into a reused buffer.
struct ZlibDeflate {
  z_stream zs{};
  std::vector<uint8_t> out = std::vector<uint8_t>(65536);
  ZlibDeflate() {
    if (deflateInit2(&zs, kLevel, Z_DEFLATED, -kWindowBits, kMemLevel, kStrategy) != Z_OK) abort();
  }
  ~ZlibDeflate() { deflateEnd(&zs); }
  size_t compress(const std::string& text) {
    deflateReset(&zs);
    size_t length;
    const uint8_t* dictionary = historyTail(length);
    deflateSetDictionary(&zs, dictionary, uInt(length));
    zs.next_in = const_cast<Bytef*>(bytes(text));
    zs.avail_in = uInt(text.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    if (deflate(&zs, Z_SYNC_FLUSH) != Z_OK) abort();
    return out.size() - zs.avail_out;
  }
};

// zlib inflate with the same window and history into a reused buffer.
struct ZlibInflate {
  z_stream zs{};
  std::vector<uint8_t> out = std::vector<uint8_t>(65536);
  ZlibInflate() {
    if (inflateInit2(&zs, -kWindowBits) != Z_OK) abort();
  }
  ~ZlibInflate() { inflateEnd(&zs); }
  size_t decompress(const uint8_t* data, size_t length) {
    inflateReset(&zs);
    size_t historyLength;
    const uint8_t* dictionary = historyTail(historyLength);
    inflateSetDictionary(&zs, dictionary, uInt(historyLength));
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = uInt(length);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) abort();
    return out.size() - zs.avail_out;
  }
};

int64_t threadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The first message of a fresh compartment carrying the text (bytecode upload).
size_t firstMessageSize(const std::string& text) {
  SIP::SigCompManagerImpl manager;
  manager.createCompartment(kId);
  std::vector<uint8_t> out;
  return manager.compressBytes(bytes(text), text.size(), kId, out, false);
}

void BM_SideBySide(benchmark::State& state) {
  constexpr int ROUNDS = 21;
  constexpr size_t BATCH = 200;
  enum Column { OURS_C, ZLIB_C, OURS_D, OURS_D_NEW, ZLIB_D, SHA_STATE, COLUMNS };
  // Messages that differ from the measured one in one byte: more than the
  // state memory keeps digests of.
  constexpr size_t VARIANTS = 8;
  // The SHA-1 over the saved state (8-byte header and 4032 bytes) that the
  // bytecode runs for every message, and the compressor for its mirror.
  std::vector<uint8_t> stateBytes(8 + SIP::DeflateStreamState::MIRROR_SIZE, 0x5A);
  Running running;
  ZlibDeflate zlibDeflate;
  ZlibInflate zlibInflate;
  std::vector<uint8_t> wire[KINDS];
  std::vector<uint8_t> variants[KINDS][VARIANTS];
  size_t dataOffset[KINDS], zlibSize[KINDS];
  for (int kind = 0; kind < KINDS; ++kind) {
    const std::string& text = kindText(kind);
    for (size_t v = 0; v < VARIANTS; ++v) {
      std::string variant = text;
      variant[variant.size() / 2] = char('a' + v);
      running.compress(variant, variants[kind][v]);
    }
    running.compress(text, wire[kind]);
    dataOffset[kind] = deflateDataOffset(wire[kind]);
    zlibSize[kind] = zlibDeflate.compress(text);
    // Both decompressors give the text back.
    SIP::UdvmResult result;
    if (running.peer.decompress(wire[kind].data(), wire[kind].size(), false, result) != 0 ||
        std::string(result.output.begin(), result.output.end()) != text)
      abort();
    const size_t n = zlibInflate.decompress(wire[kind].data() + dataOffset[kind], wire[kind].size() - dataOffset[kind]);
    if (std::string(zlibInflate.out.begin(), zlibInflate.out.begin() + long(n)) != text) abort();
  }
  std::vector<double> samples[KINDS][COLUMNS];
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      for (int kind = 0; kind < KINDS; ++kind) {
        const std::string& text = kindText(kind);
        std::vector<uint8_t> out;
        SIP::UdvmResult result;
        auto measure = [&](Column column, const std::function<void()>& one) {
          const int64_t start = threadCpuNanos();
          for (size_t i = 0; i < BATCH; ++i) one();
          samples[kind][column].push_back(double(threadCpuNanos() - start) / BATCH / 1000.0);
        };
        measure(OURS_C, [&] { running.compress(text, out); });
        measure(ZLIB_C, [&] { benchmark::DoNotOptimize(zlibDeflate.compress(text)); });
        measure(OURS_D, [&] {
          if (running.peer.decompress(wire[kind].data(), wire[kind].size(), false, result) != 0) abort();
        });
        size_t variant = 0;
        measure(OURS_D_NEW, [&] {
          const std::vector<uint8_t>& message = variants[kind][variant++ % VARIANTS];
          if (running.peer.decompress(message.data(), message.size(), false, result) != 0) abort();
        });
        measure(SHA_STATE, [&] {
          SAL::SHA1 sha;
          uint8_t digest[20];
          sha.update(stateBytes.data(), stateBytes.size());
          sha.final(digest);
          benchmark::DoNotOptimize(digest[0]);
        });
        measure(ZLIB_D, [&] {
          benchmark::DoNotOptimize(
              zlibInflate.decompress(wire[kind].data() + dataOffset[kind], wire[kind].size() - dataOffset[kind]));
        });
      }
    }
  }
  printf("\nmedians of %d interleaved rounds, thread CPU time per message (us), history: the REGISTER\n", ROUNDS);
  printf("%-11s %8s %8s %7s | %8s %8s %8s %7s %7s | %6s %6s %6s %6s\n", "kind", "ours_c", "zlib_c", "x_defl",
         "ours_d", "ours_dn", "zlib_d", "x_infl", "x_infln", "plain", "ours", "first", "zlib");
  for (int kind = 0; kind < KINDS; ++kind) {
    double m[COLUMNS];
    for (int c = 0; c < COLUMNS; ++c) m[c] = median(samples[kind][c]);
    printf("%-11s %8.2f %8.2f %7.2f | %8.2f %8.2f %8.2f %7.2f %7.2f | %6zu %6zu %6zu %6zu\n", kindName(kind),
           m[OURS_C], m[ZLIB_C], m[OURS_C] / m[ZLIB_C], m[OURS_D], m[OURS_D_NEW], m[ZLIB_D], m[OURS_D] / m[ZLIB_D],
           m[OURS_D_NEW] / m[ZLIB_D], kindText(kind).size(),
           wire[kind].size(),
           firstMessageSize(kindText(kind)), zlibSize[kind]);
    const std::string prefix = kindName(kind);
    state.counters[prefix + "_compress_x"] = m[OURS_C] / m[ZLIB_C];
    state.counters[prefix + "_decompress_x"] = m[OURS_D] / m[ZLIB_D];
    state.counters[prefix + "_decompress_new_x"] = m[OURS_D_NEW] / m[ZLIB_D];
  }
  double sha[KINDS];
  for (int kind = 0; kind < KINDS; ++kind) sha[kind] = median(samples[kind][SHA_STATE]);
  printf("SHA-1 of the 4040-byte state, which both sides compute once per message: %.2f us\n", median({sha, sha + KINDS}));
  printf("(ours_c: compressBytes in the running compartment; zlib_c: deflate, preset dictionary; ours_d: the\n"
         " manager's decompress of the same message again; ours_dn: of messages saving a new state each; zlib_d:\n"
         " inflate, preset dictionary; x_: ours / zlib; sizes in bytes: ours: the SigComp message, first: as a\n"
         " compartment's first message, zlib: raw deflate data)\n\n");
}

// The messages one at a time, each in its own benchmark.
void BM_SigCompCompress(benchmark::State& state) {
  const std::string& text = kindText(int(state.range(0)));
  Running running;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    running.compress(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kindName(int(state.range(0))));
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["plain"] = double(text.size());
  state.counters["next"] = double(out.size());
  state.counters["first"] = double(firstMessageSize(text));
}

void BM_SigCompDecompress(benchmark::State& state) {
  const std::string& text = kindText(int(state.range(0)));
  Running running;
  std::vector<uint8_t> wire;
  running.compress(text, wire);
  for (auto _ : state) {
    SIP::UdvmResult result;
    if (running.peer.decompress(wire.data(), wire.size(), false, result) != 0) abort();
    benchmark::DoNotOptimize(result.output.data());
  }
  state.SetLabel(kindName(int(state.range(0))));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Messages that each save a state not seen before (they differ from the
// measured one in one byte, more of them than the state memory keeps
// digests of).
void BM_SigCompDecompressNewState(benchmark::State& state) {
  const std::string& text = kindText(int(state.range(0)));
  constexpr size_t VARIANTS = 8;
  Running running;
  std::vector<uint8_t> wire[VARIANTS];
  for (size_t v = 0; v < VARIANTS; ++v) {
    std::string variant = text;
    variant[variant.size() / 2] = char('a' + v);
    running.compress(variant, wire[v]);
  }
  SIP::UdvmResult result;
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& message = wire[next++ % VARIANTS];
    if (running.peer.decompress(message.data(), message.size(), false, result) != 0) abort();
    benchmark::DoNotOptimize(result.output.data());
  }
  state.SetLabel(kindName(int(state.range(0))));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_ZlibDeflateWithHistory(benchmark::State& state) {
  const std::string& text = kindText(int(state.range(0)));
  ZlibDeflate zlib;
  for (auto _ : state) benchmark::DoNotOptimize(zlib.compress(text));
  state.SetLabel(kindName(int(state.range(0))));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_ZlibInflateWithHistory(benchmark::State& state) {
  const std::string& text = kindText(int(state.range(0)));
  Running running;
  std::vector<uint8_t> wire;
  running.compress(text, wire);
  const size_t offset = deflateDataOffset(wire);
  ZlibInflate zlib;
  for (auto _ : state) benchmark::DoNotOptimize(zlib.decompress(wire.data() + offset, wire.size() - offset));
  state.SetLabel(kindName(int(state.range(0))));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(BM_SideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigCompCompress)->DenseRange(0, KINDS - 1);
BENCHMARK(BM_SigCompDecompress)->DenseRange(0, KINDS - 1);
BENCHMARK(BM_SigCompDecompressNewState)->DenseRange(0, KINDS - 1);
BENCHMARK(BM_ZlibDeflateWithHistory)->DenseRange(0, KINDS - 1);
BENCHMARK(BM_ZlibInflateWithHistory)->DenseRange(0, KINDS - 1);
