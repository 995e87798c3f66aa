// bench-links: sipsigcomp ZLIB::ZLIB
// SigComp on typical SIP messages (REGISTER, INVITE with SDP, 200 OK):
// compressed sizes of each as the first message of a compartment (with the
// bytecode upload) and as a message that follows an acknowledged REGISTER
// (partial state identifier, deflate history of the REGISTER), messages per
// second compressed and decompressed through the UDVM, beside zlib's raw
// deflate of each message alone.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

const char kOk[] =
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

const char* message(int index) { return index == 0 ? kRegister : index == 1 ? kInvite : kOk; }
const char* name(int index) { return index == 0 ? "REGISTER" : index == 1 ? "INVITE+SDP" : "200 OK"; }

// The first message of a compartment (bytecode upload, fresh deflate stream)
// and the peer's state memory after it saved the state that message asked
// for; later messages continue from copies of that stream state.
struct Session {
  SIP::UdvmCompressorDeflate compressor;
  SIP::DeflateStreamState* acknowledged = nullptr;
  uint8_t stateId[20];
  SIP::UdvmStateHandler peerStates;
  size_t firstSize = 0;

  explicit Session(const char* text) {
    std::vector<uint8_t> first{0xF8};
    compressor.writeBytecodeUpload(first);
    compressor.compress(reinterpret_cast<const uint8_t*>(text), strlen(text), first, acknowledged, stateId);
    firstSize = first.size();
    auto udvm = std::make_unique<SIP::Udvm>(&peerStates);
    SIP::UdvmResult result;
    if (udvm->decompressMessage(first.data(), first.size(), result) != 0 || result.operations.size() != 1) abort();
    auto state = std::make_shared<SIP::UdvmState>();
    const SIP::UdvmStateOperation& op = result.operations[0];
    state->length = op.length;
    state->address = op.address;
    state->instruction = op.instruction;
    state->minimumAccessLength = op.minimumAccessLength;
    state->value = op.value;
    memcpy(state->identifier, op.identifier, 20);
    if (memcmp(op.identifier, stateId, 20) != 0 || !peerStates.stateCreate(state)) abort();
  }
  ~Session() { compressor.freeStreamState(acknowledged); }

  // A later message: the partial identifier and the deflate data.
  void next(const char* text, std::vector<uint8_t>& out) {
    out.assign({0xF9});
    out.insert(out.end(), stateId, stateId + 6);
    SIP::DeflateStreamState* stream = compressor.copyStreamState(acknowledged);
    uint8_t id[20];
    compressor.compress(reinterpret_cast<const uint8_t*>(text), strlen(text), out, stream, id);
    compressor.freeStreamState(stream);
  }
};

size_t zlibAlone(const char* text) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(strlen(text) + 256);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text));
  zs.avail_in = uInt(strlen(text));
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  const size_t n = out.size() - zs.avail_out;
  deflateEnd(&zs);
  return n;
}

// Every session starts with the REGISTER; the message measured follows it
// (the REGISTER's refresh, or the INVITE or 200 OK).
const char* follower(int index) { return index == 0 ? kRefresh.c_str() : message(index); }

void BM_SigCompCompress(benchmark::State& state) {
  const char* text = follower(int(state.range(0)));
  Session session(kRegister);
  size_t next = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out;
    session.next(text, out);
    next = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  const double plain = double(strlen(text));
  state.SetLabel(name(int(state.range(0))));
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["plain"] = plain;
  // The first message of a compartment (bytecode upload) carrying this text.
  Session alone(text);
  state.counters["first"] = double(alone.firstSize);
  state.counters["next"] = double(next);
  state.counters["first%"] = 100.0 * double(alone.firstSize) / plain;
  state.counters["next%"] = 100.0 * double(next) / plain;
  state.counters["zlib_alone"] = double(zlibAlone(text));
  state.counters["zlib%"] = 100.0 * double(zlibAlone(text)) / plain;
}

void BM_SigCompDecompress(benchmark::State& state) {
  const char* text = follower(int(state.range(0)));
  Session session(kRegister);
  std::vector<uint8_t> wire;
  session.next(text, wire);
  for (auto _ : state) {
    auto udvm = std::make_unique<SIP::Udvm>(&session.peerStates);
    SIP::UdvmResult result;
    if (udvm->decompressMessage(wire.data(), wire.size(), result) != 0) abort();
    benchmark::DoNotOptimize(result.output.data());
  }
  state.SetLabel(name(int(state.range(0))));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_ZlibRawDeflateAlone(benchmark::State& state) {
  const char* text = follower(int(state.range(0)));
  size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = zlibAlone(text));
  state.SetLabel(name(int(state.range(0))));
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["zlib%"] = 100.0 * double(n) / double(strlen(text));
}

}  // namespace

BENCHMARK(BM_SigCompCompress)->DenseRange(0, 2);
BENCHMARK(BM_SigCompDecompress)->DenseRange(0, 2);
BENCHMARK(BM_ZlibRawDeflateAlone)->DenseRange(0, 2);
