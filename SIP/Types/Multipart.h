#pragma once
// MIME multipart bodies (RFC 2046).
//  - SIP::Mime: the list of body parts (each a SimpleMessage without start
//    line) and the preamble, with the reader and writer of the multipart
//    format and the file-extension media-type table. A SIP message keeps one
//    for its body.
//  - SIP::MultipartMessage: a reference-counted simple message that builds a
//    multipart body (file uploads as form data, multipart SIP bodies, MSRP
//    payloads). Its headers and body are kept in step with its parts.
// Warnings go to "sip.mime" and "sip.multipartmessage".
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/HeaderAccessors.h"
#include "SIP/Types/SimpleMessage.h"

// A message is a set of strings and a header map, all movable as bytes, so
// arrays of parts may relocate their elements.
SAL_DECLARE_RELOCATABLE(SIP::SimpleMessage);

namespace SIP {

class Mime {
 public:
  Mime() = default;
  Mime(const Mime& other) = default;
  Mime& operator=(const Mime& other) = default;
  // Reads the message's parts (see parse).
  explicit Mime(const SimpleMessage& message);
  virtual ~Mime();
  // Always true (a marker every multipart holder answers).
  virtual bool isMime() const { return true; }

  // The "Content-Type" (after leading blanks) starts with "multipart/"
  // (without case), has a ";" after it and "boundary=" after that.
  static bool hasBoundary(const SimpleMessage& message);

  // Replaces the parts by those of the message's wire body. False (and no
  // part) when the Content-Type is missing or unreadable, or the body does
  // not split; an empty boundary gives no part and true.
  bool parse(const SimpleMessage& message);
  // Splits a body with the boundary into the parts (the list is emptied
  // first; on failure it stays empty).
  bool parseBody(const aString& boundary, const char* body, int length);
  // Removes every part (the preamble stays).
  void clear() { m_parts.removeAll(); }
  int getPartCount() const { return m_parts.size(); }
  // A copy of the part; false when the index is out of range.
  bool getPart(int index, SimpleMessage& out) const;
  // The part itself (index in range), for writers and tests.
  const SimpleMessage& partAt(int index) const { return m_parts[index]; }
  // The part list itself, for the owners that keep their body in step.
  SAL::Array<SimpleMessage>& partList() { return m_parts; }
  // The occurrence-th part (0 = first) whose media type equals the type
  // without case; parts without "Content-Type" are skipped.
  bool findPart(const char* contentType, SimpleMessage& out, int occurrence = 0) const;
  const aString& getPreamble() const { return m_preamble; }

  // Writes the parts with the boundary into body (emptied first); the length.
  int generate(const aString& boundary, aString& body) const;
  // The length generate produces.
  int getSize(const aString& boundary) const;

  // Media type of a file name by its extension (lower-cased), or
  // "application/octet-stream".
  static const char* getContentTypeForFile(const char* fileName);
  // The first extension of the media type, or the empty text.
  static const char* getExtensionForContentType(const char* contentType);

 protected:
  SAL::Array<SimpleMessage> m_parts;
  aString m_preamble;
};

class MultipartMessage : public SimpleMessage,
                         public Mime,
                         public HeaderAccessors<MultipartMessage>,
                         public virtual RefCounter {
 public:
  typedef SAL::SmartPtr<MultipartMessage> Ptr;
  SIP_HEADER_ACCESSOR_USINGS(MultipartMessage)

  // A new empty message (count 1 held by the pointer).
  static Ptr create();
  // A copy of the message; its parts are read when it has a boundary.
  static Ptr create(const SimpleMessage& message);
  // A message parsed from headers and body (no start line); null when the
  // parse or the part reading fails.
  static Ptr create(const char* text, int length);

  MultipartMessage();
  MultipartMessage(const MultipartMessage& other);
  MultipartMessage& operator=(const MultipartMessage& other);
  // Copies the message, then reads its parts when it has a boundary.
  MultipartMessage& operator=(const SimpleMessage& message);
  ~MultipartMessage() override;

  // Headers and body (checkLength false), then the parts when the
  // Content-Type has a boundary.
  bool parse(const char* text, int length);
  using SimpleMessage::parse;

  void clear() override;
  bool requiresHeaderEnd() const override { return true; }

  bool hasParts() const { return getPartCount() > 0; }
  // The message itself when its own Content-Type is "text/plain", else the
  // first part of that type.
  bool getTextPart(SimpleMessage& out) const;

  void addPart(const SimpleMessage& part);
  bool removePart(int index);
  void addSdpPart(const aString& sdp);
  void removeSdpParts();
  // A file as an attachment part (base64 unless disabled); nothing happens
  // for a file that cannot be read or one above 1 GiB.
  void addFile(const char* path);
  // A file as a form-data field; false when it cannot be opened.
  bool addFormDataFile(const char* path, const char* fieldName);
  void addFormData(const char* fieldName, const aString& value);

  // The boundary (drawn when empty).
  const aString& getBoundary();
  void ensureBoundary();
  void disableBase64Files() { m_base64Files = false; }
  void setContentType(const aString& text) { setHeader("Content-Type", text); }

 private:
  void update();

  aString m_multipartBoundary;
  bool m_base64Files = true;
};

}  // namespace SIP
