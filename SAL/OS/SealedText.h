#pragma once
// Texts kept enciphered at rest: AES-256-GCM under a random 256-bit key that
// lives in a private key file (32 bytes, created 0600 on first use and never
// replaced; a key file of another size is unusable), with a fresh random
// 96-bit IV for every text. The stored form is the Base64 text of IV,
// ciphertext and tag. Every store that keeps a secret on disk (the accepted
// auto-configuration documents, the PINs of end-user confirmation answers)
// goes through these two operations, each with its own key file.
//
// Threads: any; creating a key file is serialised within the process.
#include <cstddef>
#include <string>

#include "SAL/Containers/aString.h"
#include "SAL/Log/Logger.h"

namespace SAL {

// The caller's log channel (a SAL_LOG_CHANNEL getter): failures are reported
// there, never the text or the key. Null: nothing is logged.
typedef Logger* (*SealLogChannel)(int level);

// Enciphers plain under the key of keyPath (the file is made when missing).
// False, with nothing in stored, when no usable key is at hand or the
// cipher fails.
bool sealText(const aString& keyPath, const std::string& plain, std::string& stored, SealLogChannel log);

// Deciphers a text made by sealText. False when the text is too short, the
// key file is missing or unusable, or the text does not authenticate.
bool openSealedText(const aString& keyPath, const std::string& stored, std::string& plain, SealLogChannel log);

// The length of the stored form of a text of plainLength bytes.
size_t sealedTextLength(size_t plainLength);

}  // namespace SAL
