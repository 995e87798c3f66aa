#pragma once
// UriFormatterImpl: turns a telephone number, as the user or the address book
// gives it, into the URI under which the operator's network reaches that
// party, by the operator's URI template ("tel:<formatted-digits>",
// "sip:<formatted-digits>@<domain>;user=phone", ...). Numbers are formatted
// with the phone-number library for the SIM's country. The SIP client owns
// one instance, fills in the home domain (setDomain) and keeps the countries
// up to date (setCountries).
//
// Template placeholders (exact, case-sensitive): "<formatted-digits>",
// "<formatted-digits-no-plus>", "<digits>" and "<domain>". While "<domain>"
// is still in the template, formatUri falls back to a "tel:" URI.
//
// Threads: the client's threads and the application command threads; the
// template, both countries and the library parse are used under m_lock.
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
#include "SIP/Types/Uri.h"

namespace SIP {

class UriFormatter : public virtual RefCounter {
 public:
  ~UriFormatter() override = default;
  // Formats the in-URI's user part.
  virtual void formatUri(Uri& out, const Uri& in) { formatUri(out, in.getUser().c_str()); }
  virtual void formatUri(Uri& out, const char* number) = 0;
  // The number in the form to dial from the SIM's country.
  virtual void formatNumber(SAL::aString& out, const char* number) = 0;
};

class UriFormatterImpl : public UriFormatter {
 public:
  // templateText may be null or empty.
  explicit UriFormatterImpl(const char* templateText);
  ~UriFormatterImpl() override;

  using UriFormatter::formatUri;
  void formatUri(Uri& out, const char* number) override;
  void formatNumber(SAL::aString& out, const char* number) override;

  // Two-letter countries of the SIM's operator and of the serving network
  // ("ca"); null stores the empty text.
  void setCountries(const char* simCountry, const char* operatorCountry);
  // Replaces every "<domain>" of the template.
  void setDomain(const char* domain);
  bool hasDomainPlaceholder();
  SAL::aString getTemplate();

  // The cleaned number after the country rules (the "<formatted-digits>" text).
  SAL::aString applyCountryRules(const SAL::aString& cleaned);
  // Keeps decimal digits, "*", "#" and "+" wherever it stands.
  static SAL::aString cleanNumber(const char* number);

 private:
  SAL::Mutex m_lock;
  SAL::aString m_template SAL_GUARDED_BY(m_lock);
  SAL::aString m_simCountry SAL_GUARDED_BY(m_lock);
  SAL::aString m_operatorCountry SAL_GUARDED_BY(m_lock);
};

// The Chilean numbering workaround the client applies to every number it
// formats from a phone number when the SIM is Chilean: the user part of a
// formatted URI is brought to the 12-character "+569..." mobile form. True
// (and logged) when a rule rewrote it.
bool applyChileWorkaround(Uri& uri);
// The rewritten user part, or false when no rule applies.
bool chileWorkaroundUser(const SAL::aString& user, SAL::aString& rewritten);
// Whether an MCC-MNC text (the SIM's) is Chilean: it begins with "730".
bool isChileanMccMnc(const SAL::aString& mccMnc);

}  // namespace SIP
