#include "Penlark/Rpc/RcseInterfaces.h"

namespace penlark::rpc {

const InterfaceId kRcseUplink = {
    "RcseUplink",
    {0x7a, 0x98, 0xc2, 0x50, 0x68, 0x08, 0x11, 0xcf, 0xb7, 0x3b, 0x00, 0xaa, 0x00, 0xb6, 0x77, 0x88}, 1, 1};
const InterfaceId kRcseDownlink = {
    "RcseDownlink",
    {0x7a, 0x98, 0xc2, 0x50, 0x68, 0x08, 0x11, 0xcf, 0xb7, 0x3b, 0x00, 0xaa, 0x00, 0xb6, 0x77, 0x99}, 1, 1};
const InterfaceId kRcseObaDownlink = {
    "RcseObaDownlink",
    {0x67, 0x96, 0x17, 0x46, 0x20, 0xda, 0x41, 0x20, 0x98, 0x11, 0x0f, 0xd8, 0x85, 0xcf, 0x2c, 0xef}, 1, 0};

namespace {

// The procedure's error_status_t from the out values of a completed call.
uint32_t resultOf(uint32_t status, const std::vector<uint8_t>& out) {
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
  if (!r.Ok()) return RPC_X_BAD_STUB_DATA;
  context = handle;
  return RPC_S_OK;
}

}  // namespace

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

uint32_t CallDownlinkMedia(Binding& b, uint32_t procedure, const uint8_t* bytes, int32_t length) {
  if (length < 0) return RPC_X_BAD_STUB_DATA;
  Writer w;
  w.I32(length);
  w.Bytes(bytes, uint32_t(length));
  std::vector<uint8_t> out;
  return resultOf(b.Call(procedure, w, out), out);
}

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

uint32_t ReadCommand(Reader& r, CommandParams& out) {
  out.code = r.I32();
  const uint8_t* bytes = nullptr;
  uint32_t count = 0;
  if (!r.Bytes(bytes, count, UINT32_MAX)) return RPC_X_BAD_STUB_DATA;
  if (count > kMaxCommandBytes) return Server::kCloseConnection;
  int32_t length = r.I32();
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
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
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
