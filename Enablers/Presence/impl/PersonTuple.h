#pragma once
// The PIDF data-model person of one presentity: the OMA overriding
// willingness with its end time, the RPID activities, moods, place type, user
// input and time offset, the status icon (a URL or an inline image kept as a
// file), note, display name and home page, an OMA link, social networks, and
// the position a person may carry. The presence document owns one person;
// a temporary person is read for each person element of a received document
// and merged into it (the newer wins by timestamp).
//
// The person has no lock: it is read and changed on the thread of its
// document's owner, which also writes the icon files.
#include <cstdint>

#include "Enablers/Presence/impl/DeviceTuple.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/OS/Time.h"

namespace SIP {

class PersonTupleImpl;

// What the document hands out of its person. C strings may be null: setters
// store the empty text.
class PersonTuple {
 public:
  virtual ~PersonTuple() = default;
  virtual bool isValid() const = 0;
  virtual int64_t getTimestamp() const = 0;
  virtual void setTimestamp(int64_t ms) = 0;
  // Takes the other person's icon hash, and its icon file as the last one.
  virtual void copyIconState(const PersonTuple& other) = 0;
  virtual void setOverridingWillingness(int32_t value) = 0;
  virtual void setWillingnessUntil(const SAL::Timeval& until) = 0;
  // A known RPID activity (its namespace prefix dropped) is added once;
  // any other text becomes the one other activity.
  virtual void addActivity(const char* text) = 0;
  virtual void removeActivity(const char* text) = 0;
  virtual void clearActivities() = 0;
  virtual void addActivityText(const char* text) = 0;
  virtual void addMood(const char* text) = 0;
  virtual void removeMood(const char* text) = 0;
  virtual void clearMoods() = 0;
  virtual void setDisplayName(const char* name) = 0;
  // The entity tag is stored without double quotes at either end.
  virtual void setStatusIcon(const char* icon, const char* etag) = 0;
  // Sets the note and marks it set.
  virtual void setNote(const char* note) = 0;
  // Sets the note's text only.
  virtual void setNoteText(const char* note) = 0;
  virtual void setUserInput(const SAL::Timeval& lastInput, const char* state) = 0;
  virtual void clearUserInput() = 0;
  virtual void setHomepage(const aString& homepage) = 0;
  virtual const aString& getHomepage() const = 0;
  virtual void setLink(const aString& link) = 0;
  virtual void setLinkLabel(const aString& label) = 0;
  virtual const aString& getLink() const = 0;
  virtual const aString& getLinkLabel() const = 0;
  virtual void setPlaceType(const aString& placeType) = 0;
  virtual const aString& getPlaceType() const = 0;
  // The time-zone reference and the offset in minutes (-999: none).
  virtual void setTimezone(const char* reference, int32_t offsetMinutes) = 0;
  virtual const aString& getTimezoneReference() const = 0;
  virtual int32_t getTimezoneOffset() const = 0;
  virtual const SAL::Map<aString, aString>& getSocialNetworks() const = 0;
  virtual void setSocialNetworks(const SAL::Map<aString, aString>& networks) = 0;
  virtual const aString& getDisplayName() const = 0;
  virtual const aString& getStatusIcon() const = 0;
  virtual const aString& getNote() const = 0;
  virtual bool hasNote() const = 0;
  virtual int32_t getOverridingWillingness() const = 0;
  virtual void getWillingnessUntil(SAL::Timeval& out) const = 0;
  virtual void getLastInput(SAL::Timeval& out) const = 0;
  virtual const SAL::Array<aString>& getActivities() const = 0;
  virtual const aString& getOtherActivity() const = 0;
  virtual const SAL::Array<aString>& getMoods() const = 0;
  virtual aString& getStatusIcon() = 0;
  virtual const aString& getStatusIconEtag() const = 0;
  virtual const aString& getLivecasting() const = 0;
  virtual void setLivecasting(const char* text) = 0;
  virtual void clearLivecasting() = 0;
  virtual void clear() = 0;
  // Overriding willingness open.
  virtual bool isOpen() const = 0;
  // Overriding willingness closed, or the activity "busy".
  virtual bool isBusy() const = 0;
  virtual bool isAway() const = 0;
  virtual bool hasActivity(const char* text) const = 0;
  // Sets the icon file; with notify, onIconChanged runs.
  virtual void setIconPath(const char* path, bool notify) = 0;
  virtual const aString& getIconPath() const = 0;
  virtual bool hasIconPath() const = 0;
  // No icon file yet and the status icon is an HTTP(S) URL.
  virtual bool needsIconDownload() const = 0;
  virtual HttpUri getStatusIconUri() const = 0;
  virtual const Uri& getContact() const = 0;
  virtual PersonTupleImpl* getImpl() = 0;
};

class PersonTupleImpl : public GeoPrivTupleImpl, public virtual PersonTuple, public virtual GeoPrivTuple {
 public:
  // A person of the presentity with that contact.
  explicit PersonTupleImpl(const Uri& contact);
  PersonTupleImpl(const PersonTupleImpl& other) = default;
  PersonTupleImpl& operator=(const PersonTupleImpl& other) = default;
  ~PersonTupleImpl() override;

  // Merges a person element read from the same document: the newer by
  // timestamp wins where both have a value.
  void merge(const PersonTuple& other, const PersonTupleImpl& otherObject);

  // Tuple operations.
  // The person element, whether or not its position is valid.
  void generate(TiXmlElement& parent) override;
  void generateTupleContent(TiXmlElement& element) override;
  // Always true.
  bool parseTupleContent(const TiXmlElement& element) override;
  // An inline status icon (above 128 characters of Base64) is saved as a
  // file under the cache's avatars/thumbs folder; true when the icon path
  // names it afterwards.
  bool extractIcon(const TiXmlElement* element) override;
  void generateDisplayName(TiXmlElement& element) override;
  void generateActivities(TiXmlElement& element);
  void generateMood(TiXmlElement& element);
  // Called by setIconPath with notify; nothing here.
  virtual void onIconChanged();

  // GeoPrivTuple
  int64_t getTimestamp() const override { return BasicTuple::getTimestamp(); }
  void setTimestamp(int64_t ms) override { BasicTuple::setTimestamp(ms); }

  // PersonTuple
  bool isValid() const override { return m_bValid; }
  void copyIconState(const PersonTuple& other) override;
  void setOverridingWillingness(int32_t value) override { m_overridingWillingness = value; }
  void setWillingnessUntil(const SAL::Timeval& until) override { m_willingnessUntil = until; }
  void addActivity(const char* text) override;
  void removeActivity(const char* text) override;
  void clearActivities() override;
  void addActivityText(const char* text) override;
  void addMood(const char* text) override;
  void removeMood(const char* text) override;
  void clearMoods() override { m_moods.removeAll(); }
  void setDisplayName(const char* name) override { m_displayName = aString(name); }
  void setStatusIcon(const char* icon, const char* etag) override;
  void setNote(const char* note) override;
  void setNoteText(const char* note) override { m_note = aString(note); }
  void setUserInput(const SAL::Timeval& lastInput, const char* state) override;
  void clearUserInput() override;
  void setHomepage(const aString& homepage) override { m_homepage = homepage; }
  const aString& getHomepage() const override { return m_homepage; }
  void setLink(const aString& link) override { m_link = link; }
  void setLinkLabel(const aString& label) override { m_linkLabel = label; }
  const aString& getLink() const override { return m_link; }
  const aString& getLinkLabel() const override { return m_linkLabel; }
  void setPlaceType(const aString& placeType) override { m_placeType = placeType; }
  const aString& getPlaceType() const override { return m_placeType; }
  void setTimezone(const char* reference, int32_t offsetMinutes) override;
  const aString& getTimezoneReference() const override { return m_timezoneReference; }
  int32_t getTimezoneOffset() const override { return m_timezoneOffset; }
  const SAL::Map<aString, aString>& getSocialNetworks() const override { return m_socialNetworks; }
  void setSocialNetworks(const SAL::Map<aString, aString>& networks) override { m_socialNetworks = networks; }
  const aString& getDisplayName() const override { return m_displayName; }
  const aString& getStatusIcon() const override { return m_statusIcon; }
  const aString& getNote() const override { return m_note; }
  bool hasNote() const override { return m_bNoteSet; }
  int32_t getOverridingWillingness() const override { return m_overridingWillingness; }
  void getWillingnessUntil(SAL::Timeval& out) const override { out = m_willingnessUntil; }
  void getLastInput(SAL::Timeval& out) const override { out = m_lastInput; }
  const SAL::Array<aString>& getActivities() const override { return m_activities; }
  const aString& getOtherActivity() const override { return m_otherActivity; }
  const SAL::Array<aString>& getMoods() const override { return m_moods; }
  aString& getStatusIcon() override { return m_statusIcon; }
  const aString& getStatusIconEtag() const override { return m_statusIconEtag; }
  const aString& getLivecasting() const override { return m_livecasting; }
  void setLivecasting(const char* text) override { m_livecasting = aString(text); }
  void clearLivecasting() override { m_livecasting.clear(); }
  void clear() override;
  bool isOpen() const override { return m_overridingWillingness == PRESENCE_BASIC_OPEN; }
  bool isBusy() const override;
  bool isAway() const override;
  bool hasActivity(const char* text) const override;
  void setIconPath(const char* path, bool notify) override;
  const aString& getIconPath() const override { return m_iconPath; }
  bool hasIconPath() const override { return !m_iconPath.isEmpty(); }
  bool needsIconDownload() const override;
  HttpUri getStatusIconUri() const override;
  const Uri& getContact() const override { return m_contact; }
  PersonTupleImpl* getImpl() override { return this; }

  const aString& getUserInput() const { return m_userInput; }
  const aString& getIconHash() const { return m_iconHash; }
  const aString& getLastIconPath() const { return m_lastIconPath; }

 private:
  // The reduced user and host of the contact, for icon file names.
  aString iconFileName(const aString& folder, int candidate) const;

  SAL::Array<aString> m_activities;
  SAL::Array<aString> m_moods;
  aString m_otherActivity;
  aString m_iconPath;
  aString m_lastIconPath;
  aString m_iconHash;
  aString m_statusIconEtag;
  aString m_userInput;
  SAL::Timeval m_willingnessUntil;
  SAL::Timeval m_lastInput;
  aString m_homepage;
  aString m_link;
  aString m_linkLabel;
  aString m_livecasting;
  aString m_timezoneReference;
  aString m_placeType;
  int32_t m_timezoneOffset = -999;
  SAL::Map<aString, aString> m_socialNetworks;
  bool m_bNoteSet = false;
  bool m_bValid = true;
};

// A contact's user or host as it may appear in a file name: bytes outside
// [A-Za-z0-9._@] become "_".
aString avatarFileNamePart(const aString& text);

}  // namespace SIP
