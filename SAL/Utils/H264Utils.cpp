#include "SAL/Utils/H264Utils.h"

#include <climits>
#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/BitStream.h"

namespace SAL {

SAL_LOG_CHANNEL(getLog, "h264.utils")

namespace {

inline uint32_t readBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Length of the start code at p (3 or 4), or 0 when none begins there.
// `avail` is the number of bytes readable from p.
inline int startCodeAt(const uint8_t* p, int avail) {
  if (avail >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (avail >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}

// Profiles whose sequence parameter set carries the chroma and bit-depth fields.
inline bool hasChromaFields(int profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
      return true;
    default:
      return false;
  }
}

}  // namespace

int H264Utils::mp4_to_annexb(const uint8_t* input, int inputSize, uint8_t* output) {
  if (!input || !output || inputSize < 5) return 0;
  int pos = 0;
  int written = 0;
  while (inputSize - pos > 4) {
    const uint32_t length = readBE32(input + pos);
    const int remaining = inputSize - pos - 4;
    if (length > uint32_t(remaining)) {
      SAL_LOG_DEBUG(getLog, "remaining input buffer size is less than mp4 header size (%d < %d)", remaining,
                    length > uint32_t(INT_MAX) ? INT_MAX : int(length));
      break;
    }
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    std::memcpy(output + written, kStartCode, 4);
    if (length > 0) std::memcpy(output + written + 4, input + pos + 4, length);
    written += 4 + int(length);
    pos += 4 + int(length);
  }
  return written;
}

int H264Utils::annexb_to_mp4(const uint8_t* input, int inputSize, uint8_t* output, int outputCapacity) {
  if (!input || !output || inputSize <= 0 || outputCapacity < 0) return -1;
  int pos = 0;
  int written = 0;
  while (pos < inputSize) {
    int nalSize = 0;
    int startCode = 0;
    if (!findNal(input + pos, inputSize - pos, nalSize, startCode)) {
      // A short last unit (fewer than 5 bytes with its start code) is taken whole.
      startCode = startCodeAt(input + pos, inputSize - pos);
      if (startCode == 0) return -1;
      nalSize = inputSize - pos - startCode;
    }
    if (int64_t(written) + 4 + nalSize > outputCapacity) return -1;
    const uint32_t n = uint32_t(nalSize);
    output[written] = uint8_t(n >> 24);
    output[written + 1] = uint8_t(n >> 16);
    output[written + 2] = uint8_t(n >> 8);
    output[written + 3] = uint8_t(n);
    if (nalSize > 0) std::memcpy(output + written + 4, input + pos + startCode, size_t(nalSize));
    written += 4 + nalSize;
    pos += startCode + nalSize;
  }
  return written;
}

bool H264Utils::findNal(const uint8_t* data, int size, int& nalSize, int& startCodeLength) {
  nalSize = 0;
  startCodeLength = 0;
  if (!data || size < 5) return false;
  const int sc = startCodeAt(data, size);
  if (sc == 0) return false;
  startCodeLength = sc;
  // Look for the next start code at every position from which more than 4
  // bytes remain; the unit runs to it, or to the end when there is none.
  for (int p = sc; size - p > 4; ++p) {
    if (startCodeAt(data + p, size - p)) {
      nalSize = p - sc;
      return true;
    }
  }
  nalSize = size - sc;
  return true;
}

bool H264Utils::parseSpsSize(const uint8_t* sps, int size, int& widthInMbsMinus1, int& heightInMapUnitsMinus1) {
  widthInMbsMinus1 = 0;
  heightInMapUnitsMinus1 = 0;
  if (!sps || size < 2) return false;
  BitStreamReader reader(sps + 1, size - 1);  // behind the NAL header byte
  uint8_t profile = 0, constraints = 0, level = 0;
  if (!reader.readBits(profile, 8) || !reader.readBits(constraints, 8) || !reader.readBits(level, 8)) return false;
  reader.readUE8();  // seq_parameter_set_id
  if (hasChromaFields(profile)) {
    const uint8_t chromaFormat = reader.readUE8();
    uint8_t flag = 0;
    if (chromaFormat == 3) reader.readBits(flag, 1);  // separate_colour_plane_flag
    reader.readUE8();                                 // bit_depth_luma_minus8
    reader.readUE8();                                 // bit_depth_chroma_minus8
    reader.readBits(flag, 1);                         // qpprime_y_zero_transform_bypass_flag
    uint8_t scalingMatrix = 0;
    reader.readBits(scalingMatrix, 1);  // seq_scaling_matrix_present_flag
    if (scalingMatrix == 1) {
      const int lists = chromaFormat == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        uint8_t present = 0;
        if (!reader.readBits(present, 1) || present) return false;  // scaling lists are not read
      }
    }
  }
  reader.readUE8();  // log2_max_frame_num_minus4
  const uint8_t picOrderCntType = reader.readUE8();
  if (picOrderCntType == 0) {
    reader.readUE8();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (picOrderCntType == 1) {
    return false;
  }
  reader.readUE8();  // max_num_ref_frames
  uint8_t gaps = 0;
  reader.readBits(gaps, 1);  // gaps_in_frame_num_value_allowed_flag
  const int width = reader.readUE8();
  const int height = reader.readUE8();
  // A real parameter set goes on behind the size (frame_mbs_only_flag and
  // more); running out of data here means a truncated one.
  if (reader.bitsLeft() <= 0) return false;
  widthInMbsMinus1 = width;
  heightInMapUnitsMinus1 = height;
  return true;
}

bool H264Utils::makeAvcC(const uint8_t* sps, int spsSize, const uint8_t* pps, int ppsSize, aString& out) {
  SAL_ASSERT(spsSize >= 4 && ppsSize > 0);
  if (!(spsSize >= 4 && ppsSize > 0) || !sps || !pps) return false;
  // The size fields are 16 bits wide.
  if (spsSize > 0xFFFF || ppsSize > 0xFFFF) return false;
  const int profile = sps[1];
  // These profiles want the chroma and bit-depth fields in the record as
  // well; they are not written, most readers do without them.
  SAL_ASSERT(!(profile == 100 || profile == 110 || profile == 122 || profile == 144));

  const int total = spsSize + ppsSize + 11;
  char* p = out.getBufferSetLength(total);
  if (!p) return false;
  uint8_t* b = reinterpret_cast<uint8_t*>(p);
  b[0] = 1;  // configuration version
  b[1] = sps[1];
  b[2] = sps[2];
  b[3] = sps[3];
  b[4] = 0xFF;  // NAL length size 4
  b[5] = 0xE1;  // one SPS
  b[6] = uint8_t(spsSize >> 8);
  b[7] = uint8_t(spsSize);
  std::memcpy(b + 8, sps, size_t(spsSize));
  b[8 + spsSize] = 1;  // one PPS
  b[9 + spsSize] = uint8_t(ppsSize >> 8);
  b[10 + spsSize] = uint8_t(ppsSize);
  std::memcpy(b + 11 + spsSize, pps, size_t(ppsSize));
  return true;
}

const uint8_t* H264Utils::findEmulationPrevention(const uint8_t* data, int size) {
  if (!data) return nullptr;
  for (int i = 0; size - i >= 4; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3 && data[i + 3] <= 3) return data + i;
  }
  return nullptr;
}

int H264Utils::removeEmulationPrevention(const uint8_t* data, int size, aString& out) {
  const uint8_t* found = findEmulationPrevention(data, size);
  if (!found) return 0;
  aString result;
  const uint8_t* end = data + size;
  const uint8_t* from = data;
  int removed = 0;
  while (found) {
    // Keep everything up to the 03, then go on at the byte behind it.
    const uint8_t* three = found + 2;
    result.append(reinterpret_cast<const char*>(from), int(three - from));
    ++removed;
    from = three + 1;
    // The byte behind the removed 03 may begin the next sequence.
    found = findEmulationPrevention(from, int(end - from));
  }
  result.append(reinterpret_cast<const char*>(from), int(end - from));
  out = result;
  return removed;
}

const uint8_t* H264Utils::findZeroRun(const uint8_t* begin, const uint8_t* end) {
  if (!begin || !end || end - begin < 3) return nullptr;
  for (const uint8_t* p = begin + 2; p < end; ++p) {
    if (*p <= 3 && p[-1] == 0 && p[-2] == 0) return p;
  }
  return nullptr;
}

}  // namespace SAL
