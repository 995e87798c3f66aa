#pragma once
// A list of short texts (contact addresses, participants, contribution ids)
// carried in one text field of the argument record: every item followed by
// the byte 0x03, the whole ended by a zero byte, in a 9000-byte buffer.
//
// Items added keep their full length up to 255 bytes (identifiers reach 36
// characters); an item that is longer, or that no longer fits the buffer, is
// left out and traced. Items read from a received list come whole, whatever
// their length (a participant's SIP URI may be long). The record's delimiter
// bytes in an item are written as spaces. A list belongs to the one thread
// that fills or reads it.
//
//   IpcTokenList list;
//   list.Add("sip:a@x"); list.Add("sip:b@x");
//   record.SetList25(list.TextAddress());   // list stays alive until encoded
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class IpcTokenList {
 public:
  static constexpr size_t kCapacity = 9000;  // bytes, terminator included
  static constexpr uint32_t kMaxItems = 300;
  static constexpr size_t kMaxItem = 255;    // bytes of one item

  IpcTokenList() { Init(); }
  // A list for reading a received field's text (null: an empty list).
  explicit IpcTokenList(const char* received) {
    Init();
    Attach(received);
  }
  ~IpcTokenList() { Free(); }
  IpcTokenList(const IpcTokenList&) = delete;
  IpcTokenList& operator=(const IpcTokenList&) = delete;

  // Empty: no buffer, nothing added, nothing read.
  void Init();
  // Reads the given text from now on (nothing is copied or freed).
  void Attach(const char* received);

  // Appends one item (null is an empty item); the buffer is made on the first
  // call. 1 when added; 0 when the list holds 300 items, or the item is longer
  // than 255 bytes or does not fit (then it is left out and traced).
  int Add(const char* item);
  // The next item, whole: 1 and *item pointing at it (valid until the next
  // call), or 0 when there is no buffer or no further item.
  int Next(const char** item);
  uint32_t Count() const { return m_count; }
  // Releases a buffer this list made; a list only read frees nothing.
  void Free();

  // The list text (null until something was added or attached).
  const char* Text() const { return m_text; }
  // Its address, for the record's list setters.
  const char* const* TextAddress() const { return &m_text; }

 private:
  std::unique_ptr<char[]> m_buffer;  // made by Add
  const char* m_text;                // the buffer, or the attached text
  size_t m_length;                   // bytes written by Add
  const char* m_read;                // where Next continues; null before the first Next
  uint32_t m_count;
  std::string m_item;                // the item Next handed out last
};
