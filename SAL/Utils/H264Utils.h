#pragma once
// Byte-level helpers for H.264 (ITU-T H.264) NAL units, used by the video
// payload code: conversion between length-prefixed units (as in MP4 files,
// 4-byte big-endian lengths) and the Annex B byte stream with start codes,
// the MP4 decoder configuration record (avcC, ISO/IEC 14496-15), removal of
// emulation-prevention bytes, and the picture size of a sequence parameter
// set. Pure functions over caller buffers; the only log line (channel
// "h264.utils") is the one of mp4_to_annexb.
#include <cstdint>

#include "SAL/Containers/aString.h"

namespace SAL {

class H264Utils {
 public:
  // Rewrites length-prefixed units as Annex B units (start code 00 00 00 01).
  // The output needs room for inputSize bytes. An input of fewer than 5
  // bytes gives 0. A unit whose length overruns the input stops the
  // conversion (logged at DEBUG); a trailing fragment of at most 4 bytes is
  // dropped. The number of bytes written.
  static int mp4_to_annexb(const uint8_t* input, int inputSize, uint8_t* output);

  // The reverse: every unit of an Annex B stream (found with findNal)
  // becomes a 4-byte big-endian length followed by the unit. The output
  // needs room for the input size plus one byte per 3-byte start code. The
  // number of bytes written; -1 when the input does not begin with a start
  // code or the output is too small.
  static int annexb_to_mp4(const uint8_t* input, int inputSize, uint8_t* output, int outputCapacity);

  // The first unit of an Annex B stream: fails (both outputs 0) for fewer
  // than 5 bytes, no data, or data that does not begin with 00 00 01 or
  // 00 00 00 01. startCodeLength is 3 or 4; nalSize is the distance from the
  // end of the start code to the next start code, or all remaining bytes.
  static bool findNal(const uint8_t* data, int size, int& nalSize, int& startCodeLength);

  // Reads pic_width_in_mbs_minus1 and pic_height_in_map_units_minus1 from a
  // sequence parameter set (NAL header byte included, emulation-prevention
  // bytes already removed). Exp-Golomb values are taken modulo 256. False for
  // a scaling list, pic_order_cnt_type 1, or data that ends too early.
  static bool parseSpsSize(const uint8_t* sps, int size, int& widthInMbsMinus1, int& heightInMapUnitsMinus1);

  // Builds the avcC record (SPS size + PPS size + 11 bytes) with one SPS and
  // one PPS and a NAL length size of 4. Reports and fails unless
  // spsSize >= 4 and ppsSize > 0.
  static bool makeAvcC(const uint8_t* sps, int spsSize, const uint8_t* pps, int ppsSize, aString& out);

  // The first position, with at least 4 bytes from it to the end, where
  // 00 00 03 is followed by a byte of at most 3; null when there is none.
  static const uint8_t* findEmulationPrevention(const uint8_t* data, int size);

  // Copies the data without the 03 of every emulation-prevention sequence;
  // the number of bytes removed. With none, answers 0 and leaves the output
  // unchanged.
  static int removeEmulationPrevention(const uint8_t* data, int size, aString& out);

  // From begin + 2, the first position whose byte is at most 3 and whose two
  // preceding bytes are zero; null when the end is reached.
  static const uint8_t* findZeroRun(const uint8_t* begin, const uint8_t* end);
};

}  // namespace SAL
