/*
 * Turns the three interfaces' calls into parameter bytes and back. A client call writes its
 * arguments to a Writer in the procedure's order, sends them through Binding::Call and decodes the
 * reply, so transport failures and procedure results come back through one return value. The two
 * Read functions take the same layouts apart on the serving side and check them before handing out
 * a pointer. No state is kept between calls.
 */
#include "Penlark/Rpc/RcseInterfaces.h"

namespace penlark::rpc {

// The identifiers and versions the phone applications bind with, the UUID's
// bytes in the order of its text form:
// RcseUplink 3c6f1e2a-4b7d-4e91-a5c2-8d0f6b1e7a10 1.1,
// RcseDownlink 3c6f1e2a-4b7d-4e91-a5c2-8d0f6b1e7a11 1.1,
// RcseObaDownlink b2d4f6a8-1c3e-4a5b-9d7f-0e2c4a6b8d90 1.0.
const InterfaceId kRcseUplink = {
    "RcseUplink",
    {0x3c, 0x6f, 0x1e, 0x2a, 0x4b, 0x7d, 0x4e, 0x91, 0xa5, 0xc2, 0x8d, 0x0f, 0x6b, 0x1e, 0x7a, 0x10}, 1, 1};
const InterfaceId kRcseDownlink = {
    "RcseDownlink",
    {0x3c, 0x6f, 0x1e, 0x2a, 0x4b, 0x7d, 0x4e, 0x91, 0xa5, 0xc2, 0x8d, 0x0f, 0x6b, 0x1e, 0x7a, 0x11}, 1, 1};
const InterfaceId kRcseObaDownlink = {
    "RcseObaDownlink",
    {0xb2, 0xd4, 0xf6, 0xa8, 0x1c, 0x3e, 0x4a, 0x5b, 0x9d, 0x7f, 0x0e, 0x2c, 0x4a, 0x6b, 0x8d, 0x90}, 1, 0};

namespace {

// The procedure's error_status_t from the out values of a completed call.
uint32_t resultOf(uint32_t status, const std::vector<uint8_t>& out) {
  // A failed call may have left nothing in out, so its status is returned before any decoding.
  if (status != RPC_S_OK) return status;
  Reader r(out.data(), out.size());
  uint32_t result = r.U32();
  return r.Ok() ? result : RPC_X_BAD_STUB_DATA;
}

// Calls a procedure whose only out value is a context handle; the handle is
// stored only when the call completed and the reply held it.
uint32_t callForContext(Binding& b, uint32_t procedure, const Writer& w, uint32_t& context) {
  std::vector<uint8_t> out;
  uint32_t status = b.Call(procedure, w, out);
  if (status != RPC_S_OK) return status;
  Reader r(out.data(), out.size());
  uint32_t handle = r.U32();
  // context is assigned only past this check, so a failed disconnect leaves the caller's handle as
  // it was.
  if (!r.Ok()) return RPC_X_BAD_STUB_DATA;
  context = handle;
  return RPC_S_OK;
}

}  // namespace

// Wire order is code, bytes, length. A negative length is refused before the cast, which would
// turn -1 into 4294967295.
uint32_t CallCommand(Binding& b, uint32_t procedure, int32_t code, const uint8_t* bytes, int32_t length) {
  if (length < 0) return RPC_X_BAD_STUB_DATA;
  Writer w;
  w.I32(code);
  w.Bytes(bytes, uint32_t(length));
  w.I32(length);
  std::vector<uint8_t> out;
  return resultOf(b.Call(procedure, w, out), out);
}

uint32_t CallCommandSimple(Binding& b, uint32_t procedure, int32_t code, const char16_t* text) {
  Writer w;
  w.I32(code);
  w.Text(text);
  std::vector<uint8_t> out;
  return resultOf(b.Call(procedure, w, out), out);
}

// Unlike CallCommand, the length goes ahead of the bytes; ReadMedia expects this order.
uint32_t CallDownlinkMedia(Binding& b, uint32_t procedure, const uint8_t* bytes, int32_t length) {
  if (length < 0) return RPC_X_BAD_STUB_DATA;
  Writer w;
  w.I32(length);
  w.Bytes(bytes, uint32_t(length));
  std::vector<uint8_t> out;
  return resultOf(b.Call(procedure, w, out), out);
}

// The downlink layout with extra appended; ReadMedia reads it when withExtra is true.
uint32_t CallUplinkMedia(Binding& b, const uint8_t* bytes, int32_t length, int32_t extra) {
  if (length < 0) return RPC_X_BAD_STUB_DATA;
  Writer w;
  w.I32(length);
  w.Bytes(bytes, uint32_t(length));
  w.I32(extra);
  std::vector<uint8_t> out;
  return resultOf(b.Call(kUplinkMedia, w, out), out);
}

uint32_t CallConnect(Binding& b, uint32_t procedure, int32_t value, uint32_t& context) {
  Writer w;
  w.I32(value);
  return callForContext(b, procedure, w, context);
}

// The handle travels both ways: the current one is sent, and the one in the reply replaces it.
uint32_t CallDisconnect(Binding& b, uint32_t procedure, uint32_t& context) {
  Writer w;
  w.U32(context);
  return callForContext(b, procedure, w, context);
}

uint32_t CallPlain(Binding& b, uint32_t procedure) {
  Writer w;
  std::vector<uint8_t> out;
  return resultOf(b.Call(procedure, w, out), out);
}

// result is sent as well as received, so the caller must set it beforehand. It changes only when
// the whole reply decodes, but then even if the procedure's own result is a failure.
uint32_t CallIsAppInstalled(Binding& b, const char16_t* appId, int32_t& result) {
  Writer w;
  w.Text(appId);
  w.I32(result);
  std::vector<uint8_t> out;
  uint32_t status = b.Call(kObaIsAppInstalled, w, out);
  if (status != RPC_S_OK) return status;
  Reader r(out.data(), out.size());
  uint32_t procResult = r.U32();
  int32_t value = r.I32();
  if (!r.Ok()) return RPC_X_BAD_STUB_DATA;
  result = value;
  return procResult;
}

// Reads what CallCommand writes. out.code is stored before the checks, so out is meaningful only
// after RPC_S_OK.
uint32_t ReadCommand(Reader& r, CommandParams& out) {
  out.code = r.I32();
  const uint8_t* bytes = nullptr;
  uint32_t count = 0;
  // The widest limit is passed so that an oversized array reaches the check below and closes the
  // connection instead of counting as malformed.
  if (!r.Bytes(bytes, count, UINT32_MAX)) return RPC_X_BAD_STUB_DATA;
  if (count > kMaxCommandBytes) return Server::kCloseConnection;
  int32_t length = r.I32();
  // The separate length must repeat the array's count: 5 bytes with a length of 4 are refused, as
  // are bytes left over at the end.
  if (!r.AtEnd() || length < 0 || uint32_t(length) != count) return RPC_X_BAD_STUB_DATA;
  out.bytes = bytes;
  out.length = count;
  return RPC_S_OK;
}

uint32_t ReadMedia(Reader& r, bool withExtra, MediaParams& out) {
  int32_t length = r.I32();
  const uint8_t* bytes = nullptr;
  uint32_t count = 0;
  if (!r.Bytes(bytes, count, UINT32_MAX)) return RPC_X_BAD_STUB_DATA;
  if (count > MaxMediaBytes()) return Server::kCloseConnection;
  // Must be read before AtEnd is asked, or the extra value would count as leftover data.
  out.extra = withExtra ? r.I32() : 0;
  if (!r.AtEnd() || length < 0 || uint32_t(length) != count) return RPC_X_BAD_STUB_DATA;
  out.bytes = bytes;
  out.length = count;
  return RPC_S_OK;
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // written below as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // Two bytes hold 5 + 6 bits: U+00E9 becomes C3 A9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace penlark::rpc
