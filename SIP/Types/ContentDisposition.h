#pragma once
// SIP::ContentDisposition: the value of a "Content-Disposition" header
// (RFC 2183): the disposition type and its parameters.
#include <cstdint>

#include "SAL/Containers/aString.h"
#include "SAL/Utils/Parameters.h"

namespace SIP {

class ContentDisposition {
 public:
  ContentDisposition() = default;
  explicit ContentDisposition(const char* text);
  explicit ContentDisposition(const aString& text);
  ContentDisposition(const ContentDisposition& other) = default;
  ContentDisposition& operator=(const ContentDisposition& other) = default;

  // Parses the header value (clears first).
  void parse(const aString& text);
  // Every text emptied, size 0, inline.
  void clear();

  // 0 for "inline" (or no type), 1 for any other disposition type.
  int getNotInline() const { return m_notInline; }
  bool isInline() const { return m_notInline == 0; }
  const aString& getDispositionType() const { return m_type; }
  // The "filename" parameter reduced to a plain file name (no folders, no
  // control bytes, never "." or ".."): a peer's name is never a path.
  const aString& getFileName() const { return m_fileName; }
  const aString& getCreationDate() const { return m_creationDate; }
  const aString& getModificationDate() const { return m_modificationDate; }
  const aString& getReadDate() const { return m_readDate; }
  int64_t getSize() const { return m_size; }
  // Every parameter as received (the disposition type is in it with an
  // empty value).
  const SAL::ParameterMap& getParameters() const { return m_parameters; }

 private:
  int m_notInline = 0;
  aString m_type;
  aString m_fileName;
  aString m_creationDate;
  aString m_modificationDate;
  aString m_readDate;
  int64_t m_size = 0;
  SAL::ParameterMap m_parameters;
};

// Reduces a file name from outside to a plain name: the part after the last
// "/" or "\", without control bytes; "", "." and ".." give "".
aString plainFileName(const aString& name);

}  // namespace SIP
