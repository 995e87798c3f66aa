// SIP message parsing and writing: a REGISTER, an INVITE with an SDP body and
// a 200 OK with many headers. Reported per message: messages per second
// (items_per_second), heap blocks and bytes allocated (allocs/msg,
// bytes/msg; counted by wrapping the C heap, which SAL::Heap and operator
// new both use).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "SAL/Log/Logger.h"
#include "SIP/Types/SipMessage.h"

// ---- allocation counting ----------------------------------------------------------------------
extern "C" void* __libc_malloc(size_t);
// glibc's own entry points to its allocator. The wrappers below must call these, as calling malloc
// from within malloc would recurse without end.
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
// Atomic because threads can allocate at the same time. The constant initial value matters too:
// malloc runs before dynamic initialisation, and a later constructor would wipe counts already
// made.
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};
}  // namespace

// Defined in the executable, this takes the place of the C library's malloc for the whole process.
// Relaxed order is enough, since only totals are read. free is not wrapped: the blocks still come
// from glibc, and the counters tell what was requested, not what is live.
extern "C" void* malloc(size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(count * size, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
// Counts as one more allocation of the full new size, even if the block grows in place: growing
// from 100 to 200 bytes adds 200, not 100.
extern "C" void* realloc(void* block, size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

namespace {

// The quoted Contact parameter and the comma-separated quoted values in Authorization bring quoted
// strings into the parse. Lengths are taken with strlen, so none of these texts may contain a zero
// byte.
const char kRegister[] =
    "REGISTER sip:ims.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKreg1;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:+15551230000@ims.example.com>;tag=reg-tag\r\n"
    "To: <sip:+15551230000@ims.example.com>\r\n"
    "Call-ID: reg-call-1@192.0.2.10\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Contact: <sip:+15551230000@192.0.2.10:5060>;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"\r\n"
    "Expires: 600000\r\n"
    "Supported: path, gruu\r\n"
    "Authorization: Digest username=\"u@ims.example.com\", realm=\"ims.example.com\", nonce=\"\", "
    "uri=\"sip:ims.example.com\", response=\"\"\r\n"
    "User-Agent: rcse/1.0\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

const char kInvite[] =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.10:5060>\r\n"
    "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, PRACK, UPDATE\r\n"
    "Supported: timer, 100rel\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 190\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 97\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:97 AMR/8000\r\n"
    "a=sendrecv\r\n";

// Has lists in both forms SIP allows: repeated header lines (Via, P-Asserted-Identity) and
// comma-separated values. Its three Record-Route lines carry four routes. One Via holds a
// bracketed IPv6 address.
const char kOk[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1;received=192.0.2.99;rport=5070\r\n"
    "Via: SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bKprx\r\n"
    "Record-Route: <sip:proxy0.example.com;lr>\r\n"
    "Record-Route: <sip:proxy1.example.com;lr>\r\n"
    "Record-Route: <sip:proxy2.example.com;lr>, <sip:proxy3.example.com;lr>\r\n"
    "From: <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.4>;+g.oma.sip-im\r\n"
    "Supported: timer, 100rel\r\n"
    "Require: timer\r\n"
    "Session-Expires: 1800;refresher=uac\r\n"
    "P-Asserted-Identity: <sip:bob@biloxi.example.com>\r\n"
    "P-Asserted-Identity: <tel:+15551234567>\r\n"
    "P-Charging-Vector: icid-value=1234bc9876e;icid-generated-at=192.0.6.8\r\n"
    "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS\r\n"
    "Accept-Contact: *;+g.oma.sip-im\r\n"
    "Server: rcse/1.0\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Any index other than 0 or 1 selects kOk.
const char* messageText(int which) { return which == 0 ? kRegister : which == 1 ? kInvite : kOk; }

// Takes totals over the whole loop and must be called after it, when the iteration count is final:
// 3000 allocations in 100 iterations are reported as 30 per message.
void report(benchmark::State& state, uint64_t allocs, uint64_t bytes, int64_t messageBytes) {
  const double n = double(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * messageBytes);
  state.counters["allocs/msg"] = double(allocs) / n;
  state.counters["bytes/msg"] = double(bytes) / n;
}

void BM_Parse(benchmark::State& state) {
  // Done before the counters are read, so that its own allocations stay out of the result.
  SAL::Logger::shutdown();
  const char* text = messageText(int(state.range(0)));
  const int length = int(std::strlen(text));
  // Read right before the loop, so only differences count. The counters cover the process, so
  // allocations by another thread during the loop would be included.
  const uint64_t a0 = g_allocs.load(), b0 = g_bytes.load();
  for (auto _ : state) {
    // Built and destroyed in every pass, so the time covers destruction as well as parsing, while
    // the allocation figures cover requests only.
    SIP::MessagePtr m(text, length);
    benchmark::DoNotOptimize(m.get());
  }
  report(state, g_allocs.load() - a0, g_bytes.load() - b0, length);
}

void BM_Write(benchmark::State& state) {
  SAL::Logger::shutdown();
  const char* text = messageText(int(state.range(0)));
  const int length = int(std::strlen(text));
  SIP::MessagePtr m(text, length);
  // Declared outside the loop, as is the parsed message: parsing is not measured, and any buffer
  // the string keeps is there for the next pass.
  aString out;
  const uint64_t a0 = g_allocs.load(), b0 = g_bytes.load();
  for (auto _ : state) {
    m->toString(out);
    benchmark::DoNotOptimize(out.c_str());
  }
  // Uses the length of the text written, which may differ from the input's, so that bytes per
  // second refer to real output.
  report(state, g_allocs.load() - a0, g_bytes.load() - b0, out.getLength());
}

}  // namespace

// 0: REGISTER, 1: INVITE with SDP, 2: 200 OK with many headers.
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Arg(2);
// No iteration count is set, so the library picks it. The per-message figures are averages, and a
// one-time allocation in the first pass fades as the passes grow in number.
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Arg(2);
