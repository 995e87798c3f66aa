#pragma once
// SIP::MSRPFileSession: one file carried over MSRP inside a media dialog
// (RFC 5547). It writes and reads the file attributes of the offer and the
// answer (file-selector, file-transfer-id, file-disposition, file-range,
// direction), cuts the source file into SEND chunks, stores received chunks,
// resumes a transfer from a byte offset, and reports progress, completion
// and abortion through SIP::MSRPHandler.
//
// Received files: a name offered by the peer is reduced to a plain name of
// at most 255 bytes and created new in the temporary folder (never opened
// through an existing name or symbolic link); a taken name becomes "n-name".
// A chunk is written at its Byte-Range position; a range past the declared
// size gets 413 and ends the transfer; a receive completes only with the
// '$' chunk once every declared byte has arrived. Any 2xx answers an
// outstanding chunk (relays answer hop by hop, RFC 4976); an unknown or
// repeated one is only logged.
//
// Sending, acknowledgements, abort and the transfer timers are those of
// SIP::MSRPChunkedSession.
//
// Threads: transport callbacks on the socket-queue thread, timers on the
// stack's timer thread, the enabler's calls on its own thread.
//
// Log channel "sip.media.msrp.file".
#include <cstdint>
#include <map>

#include "Enablers/MSRP/MSRPChunkedSession.h"
#include "SAL/Containers/Map.h"
#include "SAL/OS/File.h"

namespace SIP {

class MSRPFileSession : public MSRPChunkedSession {
 public:
  typedef SAL::Map<aString, aString> Parameters;
  // Longest name a received file is stored under.
  static constexpr size_t kMaxStoredNameLength = 255;

  // Makes the session (into out) and its offer.
  static void create(SAL::SmartPtr<MSRPFileSession>& out, MediaDialog* dialog, int32_t offerArgument,
                     int32_t mediaIndex, const Parameters& parameters);
  MSRPFileSession(SAL::SmartPtr<MSRPFileSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                  const Parameters& parameters);
  ~MSRPFileSession() override;

  // ---- media session ----
  aString getAcceptContact() override;
  int32_t handleOffer(const SDPMediaDescription& offer) override;
  bool handleAnswer(const SDPMediaDescription& answer) override;
  void teardownMedia() override;
  int32_t generateOffer(int32_t option) override;
  void quit() override;

  // ---- MSRP session ----
  aString getSessionClassName() override { return aString("MSRPFileSession"); }
  aString getFileName() override { return m_fileName; }
  aString getFilePath() override;
  aString getFileContentType() override;
  uint64_t getFileSize() override { return m_nFileSize; }
  virtual aString getContactFeatureTag(bool useRemote);

  // ---- MSRPTransportHandler ----
  void onWriteReady() override;

  // ---- the file-transfer enabler's operations ----
  bool setDestFile(const char* path);
  bool setPullFile(const char* path);
  bool setResume(uint64_t offset, uint64_t size);
  void setLocalFileHash(const char* hash);
  void setFileTransferId(const char* id);
  const aString& getFileTransferId() const { return m_fileTransferId; }
  bool getRemoteFileHash(aString& hash, aString& algorithm) const;
  bool getLocalFileHash(aString& hash, aString& algorithm) const;
  // SHA-1 of the file as upper-case hexadecimal pairs joined by ":"; empty
  // when the file cannot be read.
  static aString computeFileHash(const char* path);
  bool isPushLocation() const { return m_fileType == "application/vnd.gsma.rcspushlocation+xml"; }
  void setFileName(const char* name) { m_fileName = name ? name : ""; }

  // Where a received file is stored, as a copy: the first chunk may choose
  // the name on the socket-queue thread while the application asks.
  aString getDestFile() const SAL_EXCLUDES(m_filePathLock);
  bool isResume() const { return m_bResume; }
  uint64_t getResumeFrom() const { return m_nResumeFrom; }

 protected:
  // For a subclass, which puts the session into its own smart pointer.
  MSRPFileSession(MediaDialog* dialog, int32_t mediaIndex, const Parameters& parameters);

  // ---- the chunked transfer's parts ----
  bool prepareMedia() override;
  bool beginTransfer(bool& sending) override;
  bool hasMoreToSend() override { return m_hSourceFile.isOpen(); }
  bool readChunk(uint64_t from, uint64_t length, aString& body) override;
  aString chunkContentType() override;
  void receiveChunk(MSRPMessage& message, MSRPMediaSessionTransport* transport, MSRPHandler* events) override;
  int32_t readFileSelector(const SDPMediaDescription& media) override;
  bool ignoresChunkResponses() override { return !getDestFile().isEmpty(); }
  aString sentName() override { return m_fileName; }
  // Through a relay the last 200 is the relay's own (RFC 4976 answers hop
  // by hop), and without reports no 200 is awaited at all: the media goes
  // after a delay, so the chunks still on their way to the peer are not cut
  // off by the BYE.
  void removeCompletedMedia(MediaDialog* dialog) override;

 private:
  aString buildFileSelector();
  void writeFileSelector(SDPMediaDescription& media);
  int32_t parseFileSelector(const SDPMediaDescription& media, aString& selector);
  int32_t parseFileRange(const SDPMediaDescription& media);
  void setResumeFrom(uint64_t offset);
  bool openDestFile();
  // Closes the received file, or both, under the file lock.
  void closeDestFile();
  void closeFiles();
  // The file we send, as a copy: a pull accepted on the application's
  // thread sets it while the socket thread may already ask for it.
  aString filePath() const SAL_EXCLUDES(m_filePathLock);

  bool m_bReceiveDone = false;
  // The chunk with the '$' flag came, and the size it gave the file: the
  // file is whole once that many bytes are in, in whatever order.
  bool m_bLastChunkReceived = false;
  uint64_t m_expectedSize = 0;
  // The destination was opened (by the first chunk or the start).
  bool m_bDestOpened = false;
  aString m_fileName;
  aString m_fileType;
  // Guards the two paths; a leaf, never held while anything is called.
  mutable SAL::Mutex m_filePathLock;
  aString m_filePath SAL_GUARDED_BY(m_filePathLock);
  aString m_destFile SAL_GUARDED_BY(m_filePathLock);
  aString m_fileTransferId;
  aString m_contentType;
  aString m_disposition;
  // Taken around every use of the two files: a chunk writes or reads one
  // on the socket-queue thread (or the timer thread in slow mode) while the
  // application's quit or a teardown closes it, and a descriptor closed under
  // a write may already name another file. A leaf, never held while the
  // handler, the dialog or the transport is called.
  SAL::Mutex m_fileLock;
  SAL::File m_hDestFile;
  SAL::File m_hSourceFile;
  bool m_bResume = false;
  uint64_t m_nResumeFrom = 0;
  aString m_localHash;
  aString m_remoteHash;
};

typedef SAL::SmartPtr<MSRPFileSession> MSRPFileSessionPtr;

}  // namespace SIP
