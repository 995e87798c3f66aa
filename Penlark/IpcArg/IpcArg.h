#pragma once
// The IPC argument record: the 25 typed fields that every command of a phone
// application and every event sent back carries, and its one-line text form.
// The bridge (libpenlark) and the middleware (libdorvel) both build this one
// source; the slot order of IRcseIpcArg is binding between the two.
#include <cstddef>
#include <cstdint>

// Byte values of the text form.
constexpr char kIpcArgSeparator = '\x01';  // between two fields
constexpr char kIpcArgNullText = '\x02';   // a null or empty text field
constexpr char kIpcArgListEnd = '\x03';    // after each item of a list field

// The accessor interface: 64 slots, a setter followed by its getter. Some
// pairs are second names of another pair's field and forward to it through
// the table. The "Ref" pairs take a pointer to a text pointer.
class IRcseIpcArg {
 public:
  virtual void SetField3(const char* text) = 0;           // 0
  virtual const char* GetField3() = 0;                    // 1
  virtual void SetField4(const char* text) = 0;           // 2
  virtual const char* GetField4() = 0;                    // 3
  virtual void SetField5(const char* text) = 0;           // 4
  virtual const char* GetField5() = 0;                    // 5
  virtual void SetField23Alt(const char* text) = 0;       // 6
  virtual const char* GetField23Alt() = 0;                // 7
  virtual void SetField6(const char* text) = 0;           // 8
  virtual const char* GetField6() = 0;                    // 9
  virtual void SetField7(int32_t value) = 0;              // 10
  virtual int32_t GetField7() = 0;                        // 11
  virtual void SetField8(int32_t value) = 0;              // 12
  virtual int32_t GetField8() = 0;                        // 13
  virtual void SetField9(int32_t value) = 0;              // 14
  virtual int32_t GetField9() = 0;                        // 15
  virtual void SetField10(const char* text) = 0;          // 16
  virtual const char* GetField10() = 0;                   // 17
  virtual void SetField11(const char* text) = 0;          // 18
  virtual const char* GetField11() = 0;                   // 19
  virtual void SetField12(const char* text) = 0;          // 20
  virtual const char* GetField12() = 0;                   // 21
  virtual void SetField13(int32_t value) = 0;             // 22
  virtual int32_t GetField13() = 0;                       // 23
  virtual void SetField14(int32_t value) = 0;             // 24
  virtual int32_t GetField14() = 0;                       // 25
  virtual void SetField15(int32_t value) = 0;             // 26
  virtual int32_t GetField15() = 0;                       // 27
  virtual void SetField16(int32_t value) = 0;             // 28
  virtual int32_t GetField16() = 0;                       // 29
  virtual void SetField17(int32_t value) = 0;             // 30
  virtual int32_t GetField17() = 0;                       // 31
  virtual void SetField18(int32_t value) = 0;             // 32
  virtual int32_t GetField18() = 0;                       // 33
  virtual void SetField19(int32_t value) = 0;             // 34
  virtual int32_t GetField19() = 0;                       // 35
  virtual void SetField20(int32_t value) = 0;             // 36
  virtual int32_t GetField20() = 0;                       // 37
  virtual void SetField21(int32_t value) = 0;             // 38
  virtual int32_t GetField21() = 0;                       // 39
  virtual void SetField22(int32_t value) = 0;             // 40
  virtual int32_t GetField22() = 0;                       // 41
  virtual void SetField23(const char* text) = 0;          // 42
  virtual const char* GetField23() = 0;                   // 43
  virtual void SetField25Ref(const char* const* text) = 0;  // 44
  virtual void GetField25Ref(const char** out) = 0;         // 45
  virtual void SetField24(const char* text) = 0;          // 46
  virtual const char* GetField24() = 0;                   // 47
  virtual void SetField2(const char* text) = 0;           // 48
  virtual const char* GetField2() = 0;                    // 49
  virtual void SetField4Alt(const char* text) = 0;        // 50
  virtual const char* GetField4Alt() = 0;                 // 51
  virtual void SetField14Alt(int32_t value) = 0;          // 52
  virtual int32_t GetField14Alt() = 0;                    // 53
  virtual void SetField10Alt(const char* text) = 0;       // 54
  virtual const char* GetField10Alt() = 0;                // 55
  virtual void SetField12Alt(const char* text) = 0;       // 56
  virtual const char* GetField12Alt() = 0;                // 57
  virtual void SetField12Alt2(const char* text) = 0;      // 58
  virtual const char* GetField12Alt2() = 0;               // 59
  virtual void SetField10Ref(const char* const* text) = 0;  // 60
  virtual void GetField10Ref(const char** out) = 0;         // 61
  virtual void SetField12Ref(const char* const* text) = 0;  // 62
  virtual void GetField12Ref(const char** out) = 0;         // 63

  // The middleware's names for the same slots (not virtual: the table keeps
  // its 64 slots).
  void SetText2(const char* t) { SetField2(t); }
  const char* GetText2() { return GetField2(); }
  void SetText3(const char* t) { SetField3(t); }
  const char* GetText3() { return GetField3(); }
  void SetText4(const char* t) { SetField4(t); }
  const char* GetText4() { return GetField4(); }
  void SetText4A(const char* t) { SetField4Alt(t); }
  const char* GetText4A() { return GetField4Alt(); }
  void SetText5(const char* t) { SetField5(t); }
  const char* GetText5() { return GetField5(); }
  void SetText6(const char* t) { SetField6(t); }
  const char* GetText6() { return GetField6(); }
  void SetNumber7(int32_t v) { SetField7(v); }
  int32_t GetNumber7() { return GetField7(); }
  void SetNumber8(int32_t v) { SetField8(v); }
  int32_t GetNumber8() { return GetField8(); }
  void SetNumber9(int32_t v) { SetField9(v); }
  int32_t GetNumber9() { return GetField9(); }
  void SetText10(const char* t) { SetField10(t); }
  const char* GetText10() { return GetField10(); }
  void SetText10A(const char* t) { SetField10Alt(t); }
  const char* GetText10A() { return GetField10Alt(); }
  void SetList10(const char* const* t) { SetField10Ref(t); }
  void GetList10(const char** out) { GetField10Ref(out); }
  void SetText11(const char* t) { SetField11(t); }
  const char* GetText11() { return GetField11(); }
  void SetText12(const char* t) { SetField12(t); }
  const char* GetText12() { return GetField12(); }
  void SetText12A(const char* t) { SetField12Alt(t); }
  const char* GetText12A() { return GetField12Alt(); }
  void SetText12B(const char* t) { SetField12Alt2(t); }
  const char* GetText12B() { return GetField12Alt2(); }
  void SetList12(const char* const* t) { SetField12Ref(t); }
  void GetList12(const char** out) { GetField12Ref(out); }
  void SetNumber13(int32_t v) { SetField13(v); }
  int32_t GetNumber13() { return GetField13(); }
  void SetNumber14(int32_t v) { SetField14(v); }
  int32_t GetNumber14() { return GetField14(); }
  void SetNumber14A(int32_t v) { SetField14Alt(v); }
  int32_t GetNumber14A() { return GetField14Alt(); }
  void SetNumber15(int32_t v) { SetField15(v); }
  int32_t GetNumber15() { return GetField15(); }
  void SetNumber16(int32_t v) { SetField16(v); }
  int32_t GetNumber16() { return GetField16(); }
  void SetNumber17(int32_t v) { SetField17(v); }
  int32_t GetNumber17() { return GetField17(); }
  void SetNumber18(int32_t v) { SetField18(v); }
  int32_t GetNumber18() { return GetField18(); }
  void SetNumber19(int32_t v) { SetField19(v); }
  int32_t GetNumber19() { return GetField19(); }
  void SetNumber20(int32_t v) { SetField20(v); }
  int32_t GetNumber20() { return GetField20(); }
  void SetNumber21(int32_t v) { SetField21(v); }
  int32_t GetNumber21() { return GetField21(); }
  void SetNumber22(int32_t v) { SetField22(v); }
  int32_t GetNumber22() { return GetField22(); }
  void SetText23(const char* t) { SetField23(t); }
  const char* GetText23() { return GetField23(); }
  void SetText23A(const char* t) { SetField23Alt(t); }
  const char* GetText23A() { return GetField23Alt(); }
  void SetText24(const char* t) { SetField24(t); }
  const char* GetText24() { return GetField24(); }
  void SetList25(const char* const* t) { SetField25Ref(t); }
  void GetList25(const char** out) { GetField25Ref(out); }

 protected:
  ~IRcseIpcArg() = default;
};

// The record. Text fields hold the caller's pointers (not owned) until the
// record is encoded; after decoding they point into the record's own buffer.
class IpcArgRecord final : public IRcseIpcArg {
 public:
  static constexpr int kFieldCount = 25;
  static constexpr uint32_t kMaxText = 10000;  // bytes of a received text
  static constexpr uint32_t kMaxEncoded = 9999;  // bytes of an encoded text

  IpcArgRecord();
  IpcArgRecord(const IpcArgRecord&) = delete;
  IpcArgRecord& operator=(const IpcArgRecord&) = delete;

  // Back to the constructed state: text zeroed, length 0, code -1, fields null/0.
  void Clear();
  void Reset() { Clear(); }

  // Field 1, the command or event code.
  void SetCode(int32_t code) { m_code = code; }
  int32_t GetCode() const { return m_code; }

  // Writes the 25 fields into the text buffer. Returns the text length, or
  // -1 when the text would exceed 9999 bytes (the length is then -1 too).
  // A text's 0x01 bytes and a leading 0x02 are written as spaces, so outside
  // text can never shift or null another field.
  int32_t Encode();
  // Splits the text in the buffer into the fields, in place.
  void Decode();

  // Copies a received text in (at most 10000 bytes; false when longer) and
  // terminates it. Does not decode.
  bool LoadText(const void* bytes, uint32_t length);
  char* TextBuffer() { return m_text; }
  const char* Text() const { return m_text; }
  int32_t TextLength() const { return m_textLength; }

  // Generic access by field number (2..25), for tools and tests.
  static bool IsTextField(int field);
  static bool IsNumberField(int field) { return field >= 1 && field <= kFieldCount && !IsTextField(field); }
  const char* TextField(int field) const;
  int32_t NumberField(int field) const;
  void SetTextField(int field, const char* text);
  void SetNumberField(int field, int32_t value);

  // Interface slots.
  void SetField3(const char* t) override { m_f3 = t; }
  const char* GetField3() override { return m_f3; }
  void SetField4(const char* t) override { m_f4 = t; }
  const char* GetField4() override { return m_f4; }
  void SetField5(const char* t) override { m_f5 = t; }
  const char* GetField5() override { return m_f5; }
  void SetField23Alt(const char* t) override { SetField23(t); }
  const char* GetField23Alt() override { return GetField23(); }
  void SetField6(const char* t) override { m_f6 = t; }
  const char* GetField6() override { return m_f6; }
  void SetField7(int32_t v) override { m_f7 = v; }
  int32_t GetField7() override { return m_f7; }
  void SetField8(int32_t v) override { m_f8 = v; }
  int32_t GetField8() override { return m_f8; }
  void SetField9(int32_t v) override { m_f9 = v; }
  int32_t GetField9() override { return m_f9; }
  void SetField10(const char* t) override { m_f10 = t; }
  const char* GetField10() override { return m_f10; }
  void SetField11(const char* t) override { m_f11 = t; }
  const char* GetField11() override { return m_f11; }
  void SetField12(const char* t) override { m_f12 = t; }
  const char* GetField12() override { return m_f12; }
  void SetField13(int32_t v) override { m_n13_21[0] = v; }
  int32_t GetField13() override { return m_n13_21[0]; }
  void SetField14(int32_t v) override { m_n13_21[1] = v; }
  int32_t GetField14() override { return m_n13_21[1]; }
  void SetField15(int32_t v) override { m_n13_21[2] = v; }
  int32_t GetField15() override { return m_n13_21[2]; }
  void SetField16(int32_t v) override { m_n13_21[3] = v; }
  int32_t GetField16() override { return m_n13_21[3]; }
  void SetField17(int32_t v) override { m_n13_21[4] = v; }
  int32_t GetField17() override { return m_n13_21[4]; }
  void SetField18(int32_t v) override { m_n13_21[5] = v; }
  int32_t GetField18() override { return m_n13_21[5]; }
  void SetField19(int32_t v) override { m_n13_21[6] = v; }
  int32_t GetField19() override { return m_n13_21[6]; }
  void SetField20(int32_t v) override { m_n13_21[7] = v; }
  int32_t GetField20() override { return m_n13_21[7]; }
  void SetField21(int32_t v) override { m_n13_21[8] = v; }
  int32_t GetField21() override { return m_n13_21[8]; }
  void SetField22(int32_t v) override { m_f22 = v; }
  int32_t GetField22() override { return m_f22; }
  void SetField23(const char* t) override { m_f23 = t; }
  const char* GetField23() override { return m_f23; }
  void SetField25Ref(const char* const* t) override { m_f25 = t ? *t : nullptr; }
  void GetField25Ref(const char** out) override { if (out) *out = m_f25; }
  void SetField24(const char* t) override { m_f24 = t; }
  const char* GetField24() override { return m_f24; }
  void SetField2(const char* t) override { m_f2 = t; }
  const char* GetField2() override { return m_f2; }
  void SetField4Alt(const char* t) override { SetField4(t); }
  const char* GetField4Alt() override { return GetField4(); }
  void SetField14Alt(int32_t v) override { SetField14(v); }
  int32_t GetField14Alt() override { return GetField14(); }
  void SetField10Alt(const char* t) override { SetField10(t); }
  const char* GetField10Alt() override { return GetField10(); }
  void SetField12Alt(const char* t) override { SetField12(t); }
  const char* GetField12Alt() override { return GetField12(); }
  void SetField12Alt2(const char* t) override { SetField12(t); }
  const char* GetField12Alt2() override { return GetField12(); }
  void SetField10Ref(const char* const* t) override { m_f10 = t ? *t : nullptr; }
  void GetField10Ref(const char** out) override { if (out) *out = m_f10; }
  void SetField12Ref(const char* const* t) override { m_f12 = t ? *t : nullptr; }
  void GetField12Ref(const char** out) override { if (out) *out = m_f12; }

 private:
  const char** TextSlot(int field);
  int32_t* NumberSlot(int field);

  char m_text[kMaxText + 1];
  int32_t m_textLength;
  int32_t m_code;
  // Declared in the order of the original layout: 2-6, 8, 9, 10-12, 13-21, 7, 22, 23-25.
  const char* m_f2;
  const char* m_f3;
  const char* m_f4;
  const char* m_f5;
  const char* m_f6;
  int32_t m_f8;
  int32_t m_f9;
  const char* m_f10;
  const char* m_f11;
  const char* m_f12;
  int32_t m_n13_21[9];
  int32_t m_f7;
  int32_t m_f22;
  const char* m_f23;
  const char* m_f24;
  const char* m_f25;
};

// Copies one item of a list field, replacing the record's delimiter bytes
// (0x01, 0x03, a leading 0x02) by spaces, and appends the 0x03 that ends it.
// Returns false when the item does not fit in the remaining room (out is then
// unchanged past its current length). out/length/capacity describe a
// zero-terminated buffer.
bool IpcArgAppendListItem(char* out, size_t& length, size_t capacity, const char* item);

// Reads the next item of a list field: *cursor starts at the field's text;
// returns false at the end (fewer than two bytes left). The item is copied
// into item (at most itemCapacity-1 bytes, terminated).
bool IpcArgNextListItem(const char** cursor, char* item, size_t itemCapacity);
