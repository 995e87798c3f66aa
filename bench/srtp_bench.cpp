// bench-links: sipcodecs pkg:libsrtp2
// SRTP protect and unprotect of 160-byte RTP payloads (AES_CM_128_HMAC_SHA1_80),
// ours beside libsrtp2 on the same packets. Ours runs on OpenSSL; the
// libsrtp2 rows name the crypto library that libsrtp2 was built on (read
// from the libraries it loads: Debian's is NSS), since theirs and ours are
// then no like-for-like comparison of the SRTP code alone.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <link.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <string>
#include <vector>

#include "SIP/Codecs/RTPPacket.h"
#include "SIP/Codecs/SrtpContext.h"

namespace {

// Times SRTP protection and unprotection of 172-byte RTP packets, in our code and in libsrtp2,
// under one shared key. The protect rows build a fresh packet with the next sequence number in
// each iteration, so that small cost is in all of them. The unprotect rows read packets that
// libsrtp2 protected beforehand, so our rows also show that the two agree on the format. Those
// rows start a new session whenever the packet list wraps round. The libsrtp2 rows are labelled
// with the crypto library found by walking the loaded modules.
const uint8_t kKeySalt[30] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                              16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

std::vector<uint8_t> plainPacket(uint16_t seq) {
  // A 12-byte RTP header and 160 bytes of payload. The fill also supplies the timestamp in bytes 4
  // to 7, which is not set below.
  std::vector<uint8_t> p(12 + 160, 0x55);
  // Version 2 with no padding, extension or contributing sources; the next byte is payload type 96
  // with the marker clear.
  p[0] = 0x80;
  p[1] = 96;
  // Network byte order: seq 258 is stored as 1, 2.
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  // The SSRC is the same in every packet, so a session sees one stream.
  p[8] = 0xDE;
  p[9] = 0xAD;
  p[10] = 0xBE;
  p[11] = 0xEF;
  return p;
}

// The crypto library the loaded libsrtp2 was linked against, from its
// DT_NEEDED entries.
std::string libsrtpCrypto() {
  struct Found {
    bool seen = false;
    std::string crypto;
  } found;
  // The callback is a plain C function pointer and cannot capture, so the result travels through
  // the void pointer. Returning 0 goes on to the next module, and 1 ends the walk.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        Found& f = *static_cast<Found*>(data);
        if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libsrtp2")) return 0;
        f.seen = true;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          const char* strtab = nullptr;
          // DT_NEEDED entries hold only offsets into the string table, and the entries have no
          // fixed order, so a first pass finds the table and a second reads the names.
          for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_STRTAB) {
              // The loader has relocated the address in place on most
              // systems; an offset is taken from the load address.
              ElfW(Addr) a = d->d_un.d_ptr;
              if (a < info->dlpi_addr) a += info->dlpi_addr;
              strtab = reinterpret_cast<const char*>(a);
            }
          }
          if (!strtab) continue;
          for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
            if (d->d_tag != DT_NEEDED) continue;
            const char* needed = strtab + d->d_un.d_val;
            // Should several entries match, the last one in the dynamic section decides.
            if (std::strstr(needed, "libnss3")) f.crypto = "NSS";
            if (std::strstr(needed, "libcrypto")) f.crypto = "OpenSSL";
            if (std::strstr(needed, "libgcrypt")) f.crypto = "libgcrypt";
            if (std::strstr(needed, "libmbedcrypto")) f.crypto = "Mbed TLS";
          }
        }
        return 1;
      },
      &found);
  // Keeps "library not found" apart from "found, but needing none of the known crypto libraries".
  if (!found.seen) return "unknown (libsrtp2 not found among the loaded libraries)";
  return found.crypto.empty() ? "libsrtp2's built-in" : found.crypto;
}

// "libsrtp2 <version>, crypto: <library>", shown beside the libsrtp2 rows
// and in the run's context.
const std::string& libsrtpDescription() {
  static const std::string text = std::string(srtp_get_version_string()) + ", crypto: " + libsrtpCrypto();
  return text;
}

// Its initialiser runs before main, so the context is registered before the benchmarks start.
const bool g_context = [] {
  benchmark::AddCustomContext("peer", libsrtpDescription());
  benchmark::AddCustomContext("ours", "SrtpContext, crypto: OpenSSL");
  return true;
}();

// Returns a session that the caller must release with srtp_dealloc. srtp_init is needed once per
// process, before the first session; the plain flag assumes calls from one thread.
srtp_t libsrtpSession(bool inbound) {
  static bool initialised = false;
  if (!initialised) {
    srtp_init();
    initialised = true;
  }
  srtp_policy_t policy;
  // Zeroing also leaves the next pointer null, which marks this as the only policy in the list.
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  // A wildcard policy: the session sets up the stream when the first packet of an SSRC arrives, in
  // the direction given here.
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  // libsrtp2 takes master key and salt as one block, 16 + 14 = 30 bytes, while SrtpContext is
  // given two pointers into the same array.
  policy.key = const_cast<uint8_t*>(kKeySalt);
  policy.window_size = 128;
  srtp_t s = nullptr;
  srtp_create(&s, &policy);
  return s;
}

// Protect through the packet path the transport uses.
void OursProtectPacket(benchmark::State& state) {
  SAL::SmartPtr<SIP::SrtpContext> ctx;
  SIP::SrtpContext::create(ctx, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
  ctx->setLocalMasterKey(kKeySalt, kKeySalt + 16);
  // Each packet needs its own number, since the keystream depends on it. After 65535 it wraps to
  // 0, which SRTP tracks with its rollover counter.
  uint16_t seq = 0;
  for (auto _ : state) {
    std::vector<uint8_t> bytes = plainPacket(seq++);
    SIP::RTPPacket p;
    p.parse(bytes.data(), int(bytes.size()));
    ctx->protectRtp(p);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void OursProtectBuffer(benchmark::State& state) {
  SAL::SmartPtr<SIP::SrtpContext> ctx;
  SIP::SrtpContext::create(ctx, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
  ctx->setLocalMasterKey(kKeySalt, kKeySalt + 16);
  uint16_t seq = 0;
  // The 16 spare bytes hold the 10-byte authentication tag, so 172 bytes grow to 182 in a buffer
  // of 188.
  std::vector<uint8_t> buffer(12 + 160 + 16);
  for (auto _ : state) {
    std::vector<uint8_t> bytes = plainPacket(seq++);
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    int len = int(bytes.size());
    ctx->protectRtpBuffer(buffer.data(), len, int(buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void LibsrtpProtect(benchmark::State& state) {
  srtp_t s = libsrtpSession(false);
  uint16_t seq = 0;
  // srtp_protect is not told the buffer's size and appends in place, so the largest trailer must
  // fit.
  std::vector<uint8_t> buffer(12 + 160 + SRTP_MAX_TRAILER_LEN);
  for (auto _ : state) {
    std::vector<uint8_t> bytes = plainPacket(seq++);
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    // Goes in as 172 and comes back as the protected length, 182.
    int len = int(bytes.size());
    srtp_protect(s, buffer.data(), &len);
    benchmark::DoNotOptimize(buffer.data());
  }
  srtp_dealloc(s);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(libsrtpDescription());
}

// Unprotect: a window of protected packets made beforehand, replayed into
// fresh sessions as they run out.
constexpr int kPackets = 60000;

// Numbers run from 0 to 59999, below the 16-bit limit, so no sequence number repeats or wraps
// within one list.
std::vector<std::vector<uint8_t>> protectedPackets() {
  srtp_t s = libsrtpSession(false);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < kPackets; ++i) {
    std::vector<uint8_t> b = plainPacket(uint16_t(i));
    b.resize(b.size() + SRTP_MAX_TRAILER_LEN);
    int len = 12 + 160;
    srtp_protect(s, b.data(), &len);
    // Cuts the unused trailer room, leaving exactly the bytes that would be sent.
    b.resize(size_t(len));
    out.push_back(b);
  }
  srtp_dealloc(s);
  return out;
}

void OursUnprotectPacket(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the list is made once, before the timed loop.
  static const std::vector<std::vector<uint8_t>> packets = protectedPackets();
  SAL::SmartPtr<SIP::SrtpContext> ctx;
  int i = 0;
  for (auto _ : state) {
    // True at 0, 60000, 120000 and so on. Replay protection would refuse the same packets a second
    // time, so a new context takes over, with its set-up kept off the clock.
    if (i % kPackets == 0) {
      state.PauseTiming();
      SIP::SrtpContext::create(ctx, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
      ctx->setRemoteMasterKey(kKeySalt, kKeySalt + 16);
      state.ResumeTiming();
    }
    const std::vector<uint8_t>& b = packets[size_t(i++ % kPackets)];
    SIP::RTPPacket p;
    p.parseKeepPadding(b.data(), int(b.size()));
    if (!ctx->decrypt_rtp_packet(p)) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void OursUnprotectBuffer(benchmark::State& state) {
  static const std::vector<std::vector<uint8_t>> packets = protectedPackets();
  SAL::SmartPtr<SIP::SrtpContext> ctx;
  std::vector<uint8_t> buffer(256);
  int i = 0;
  for (auto _ : state) {
    if (i % kPackets == 0) {
      state.PauseTiming();
      SIP::SrtpContext::create(ctx, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
      ctx->setRemoteMasterKey(kKeySalt, kKeySalt + 16);
      state.ResumeTiming();
    }
    const std::vector<uint8_t>& b = packets[size_t(i++ % kPackets)];
    // Unprotecting works in place, so a copy keeps the shared list intact for the next pass.
    std::memcpy(buffer.data(), b.data(), b.size());
    int len = int(b.size());
    if (!ctx->unprotectRtpBuffer(buffer.data(), len)) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void LibsrtpUnprotect(benchmark::State& state) {
  static const std::vector<std::vector<uint8_t>> packets = protectedPackets();
  srtp_t s = nullptr;
  std::vector<uint8_t> buffer(256);
  int i = 0;
  for (auto _ : state) {
    if (i % kPackets == 0) {
      state.PauseTiming();
      // Null on the first pass, when there is no earlier session to release.
      if (s) srtp_dealloc(s);
      s = libsrtpSession(true);
      state.ResumeTiming();
    }
    const std::vector<uint8_t>& b = packets[size_t(i++ % kPackets)];
    std::memcpy(buffer.data(), b.data(), b.size());
    int len = int(b.size());
    if (srtp_unprotect(s, buffer.data(), &len) != srtp_err_status_ok) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  if (s) srtp_dealloc(s);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(libsrtpDescription());
}

}  // namespace

BENCHMARK(OursProtectPacket);
BENCHMARK(OursProtectBuffer);
BENCHMARK(LibsrtpProtect);
BENCHMARK(OursUnprotectPacket);
BENCHMARK(OursUnprotectBuffer);
BENCHMARK(LibsrtpUnprotect);
