#pragma once
// RCS::BlockedList: the contacts whose messages the user has blocked, asked
// by one-to-one chat, group chat and file transfer and changed by the phone
// side's commands.
#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SIP/Types/Uri.h"

namespace RCS {

class BlockedList : public virtual RefCounter {
 public:
  ~BlockedList() override = default;
  // Empties out and appends every blocked URI in list order; true when the
  // database connection is open.
  virtual bool getList(SAL::Array<SIP::Uri>& out) = 0;
  virtual bool isBlocked(const SIP::Uri& uri) = 0;
  // True when the row was written.
  virtual bool addToList(const SIP::Uri& uri) = 0;
  // True when the delete statement ran.
  virtual bool removeFromList(const SIP::Uri& uri) = 0;
};

}  // namespace RCS
