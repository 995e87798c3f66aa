/*
 * Cleans a raw telephone number, normalises it by country and puts it into the URI template, or
 * gives it in dialling form. formatUri takes a copy of the template and, when a formatted
 * placeholder asks for it, runs applyCountryRules before it parses the finished text into the URI.
 * The template and both countries are shared state that other calls may change; the methods lock
 * for themselves and hold no lock while calling one another. The Chilean functions keep no state
 * and work on the user part of a URI that is already formatted.
 */
#include "Enablers/Client/impl/UriFormatterImpl.h"

#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"
#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getFormatterLog, "sip.uriformatterimpl")
SAL_LOG_CHANNEL(getClientLog, "sip.ua.client")

using SAL::aString;

namespace SIP {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(const aString& text) {
  for (int i = 0; i < text.getLength(); ++i)
    if (!isDigit(text[i])) return false;
  return true;
}

aString upper(const aString& text) {
  aString out = text;
  out.makeUpper();
  return out;
}

}  // namespace

UriFormatterImpl::UriFormatterImpl(const char* templateText) : m_template(templateText ? templateText : "") {
  SAL_LOG_INFO(getFormatterLog, "template %s", templateText ? templateText : "(null)");
}

UriFormatterImpl::~UriFormatterImpl() = default;

void UriFormatterImpl::setCountries(const char* simCountry, const char* operatorCountry) {
  const aString sim(simCountry ? simCountry : "");
  const aString op(operatorCountry ? operatorCountry : "");
  SAL::MutexLock lock(m_lock);
  if (sim == m_simCountry && op == m_operatorCountry) return;
  SAL_LOG_INFO(getFormatterLog, "sim: %s, op %s", sim.c_str(), op.c_str());
  m_simCountry = sim;
  m_operatorCountry = op;
}

void UriFormatterImpl::setDomain(const char* domain) {
  SAL::MutexLock lock(m_lock);
  // Once replaced, the placeholder is gone, so a later call finds nothing to change. A null domain
  // also removes it and so ends the "tel:" fallback of formatUri.
  m_template.replace("<domain>", domain ? domain : "");
}

bool UriFormatterImpl::hasDomainPlaceholder() {
  SAL::MutexLock lock(m_lock);
  return m_template.find("<domain>") >= 0;
}

aString UriFormatterImpl::getTemplate() {
  SAL::MutexLock lock(m_lock);
  return m_template;
}

aString UriFormatterImpl::cleanNumber(const char* number) {
  aString out;
  if (!number) return out;
  for (const char* p = number; *p; ++p)
    if (isDigit(*p) || *p == '*' || *p == '#' || *p == '+') out.append(*p);
  return out;
}

aString UriFormatterImpl::applyCountryRules(const aString& cleaned) {
  aString number = cleaned;
  // Short codes such as "112" must not gain a country code.
  if (number.getLength() < 5) return number;

  aString simCountry, operatorCountry;
  {
    SAL::MutexLock lock(m_lock);
    simCountry = m_simCountry;
    operatorCountry = m_operatorCountry;
  }
  const bool canada = simCountry == "ca";
  if (canada) {
    if (allDigits(number)) {
      // Seven-digit numbers such as "3101234" stay as dialled and skip the library.
      if (number.getLength() == 7 && number.startsWith("310")) return number;
      // "6135550123" becomes "+16135550123"; with a leading 0 the number goes on to the library
      // instead.
      if (number.getLength() == 10 && number[0] != '0') {
        aString out("+1");
        out.append(number);
        return out;
      }
    }
  } else {
    // Mexican mobiles are dialled with a "1" after the country code.
    const int at = number.find("+52");
    // "+525512345678" becomes "+5215512345678". The test for "+521" keeps the digit from being
    // inserted twice.
    if (at >= 0 && number.find("+521") < 0 && at + 3 < number.getLength()) number.insert(at + 3, "1");
  }
  // Numbers that start with "+", "*" or "#" end here, so international numbers and service codes
  // never reach the library.
  if (!isDigit(number[0])) return number;
  if (number.find('+', 1) >= 0) return number;

  SAL::SmartPtr<PhoneNumberUtil> util = PhoneNumberUtil::createInstance();
  if (!util) return number;
  ParsedNumber result;
  bool haveResult = false;
  {
    // The lock covers the library calls; the countries used are the copies taken above, so both
    // attempts work with one consistent pair.
    SAL::MutexLock lock(m_lock);
    const aString simRegion = upper(simCountry);
    ParsedNumber simParse;
    const bool simParsed = util->parse(simParse, number.c_str(), simRegion.c_str());
    if (simParsed && !simCountry.isEmpty() && util->isValidForRegion(simParse, simRegion.c_str())) {
      result = simParse;
      haveResult = true;
    } else {
      // The serving network's country is tried only when it differs from the SIM's, as the same
      // region would fail again.
      if (operatorCountry != simCountry) {
        const aString opRegion = upper(operatorCountry);
        ParsedNumber opParse;
        if (util->parse(opParse, number.c_str(), opRegion.c_str()) &&
            util->isValidForRegion(opParse, opRegion.c_str())) {
          result = opParse;
          haveResult = true;
        }
      }
      // Last resort: a number that parsed for the SIM's region without being valid there is still
      // used, except for a Canadian SIM.
      if (!haveResult && simParsed && !canada) {
        result = simParse;
        haveResult = true;
      }
    }
  }
  if (!haveResult || result.m_nationalNumber.getLength() < 2) return number;
  aString formatted;
  util->formatForUri(result, formatted);
  return formatted;
}

void UriFormatterImpl::formatUri(Uri& out, const char* number) {
  const aString cleaned = cleanNumber(number);
  const aString templ = getTemplate();
  aString text = templ;
  aString formatted;
  bool haveFormatted = false;
  // Only the first kind of digit placeholder found is filled in. The closing bracket keeps this
  // test from matching the "-no-plus" form.
  if (text.find("<formatted-digits>") >= 0) {
    formatted = applyCountryRules(cleaned);
    haveFormatted = true;
    text.replace("<formatted-digits>", formatted.c_str());
  } else if (text.find("<formatted-digits-no-plus>") >= 0) {
    formatted = applyCountryRules(cleaned);
    if (formatted.startsWith("+")) formatted.remove(0, 1);
    haveFormatted = true;
    text.replace("<formatted-digits-no-plus>", formatted.c_str());
  } else if (text.find("<digits>") >= 0) {
    text.replace("<digits>", cleaned.c_str());
  }
  // Without a home domain the whole template text is given up, not just the host part.
  if (text.find("<domain>") >= 0) text.format("tel:%s", haveFormatted ? formatted.c_str() : cleaned.c_str());
  out.parse(text);
}

void UriFormatterImpl::formatNumber(aString& out, const char* number) {
  aString cleaned;
  if (number) {
    // Unlike cleanNumber, this keeps "+" only as the very first character: "+49 30+1" gives
    // "+49301".
    for (const char* p = number; *p; ++p)
      if (isDigit(*p) || *p == '*' || *p == '#' || (*p == '+' && p == number)) cleaned.append(*p);
  }
  aString simRegion;
  {
    SAL::MutexLock lock(m_lock);
    simRegion = upper(m_simCountry);
  }
  SAL::SmartPtr<PhoneNumberUtil> util = PhoneNumberUtil::createInstance();
  ParsedNumber parsed;
  if (!util || !util->parse(parsed, cleaned.c_str(), simRegion.c_str())) {
    out = cleaned;
    return;
  }
  util->formatForDialling(parsed, simRegion.c_str(), out);
}

// ---- the Chilean workaround -----------------------------------------------------

bool isChileanMccMnc(const aString& mccMnc) { return mccMnc.startsWithNoCase("730"); }

// Every rule ends in the same form: "12345678", "912345678", "56912345678", "5612345678" and
// "+5612345678" all become "+56912345678". When no rule applies, rewritten is left untouched.
bool chileWorkaroundUser(const aString& user, aString& rewritten) {
  const int n = user.getLength();
  if (n == 8) {
    rewritten = "+569";
    rewritten.append(user);
  } else if (n == 9 && user[0] == '9') {
    rewritten = "+56";
    rewritten.append(user);
  } else if (n == 11 && user.startsWithNoCase("569")) {
    rewritten = "+";
    rewritten.append(user);
  } else if (n == 10 && user.startsWith("56")) {
    rewritten = "+569";
    rewritten.append(user.mid(2));
  } else if (n == 11 && user.startsWith("+56")) {
    rewritten = user;
    rewritten.insert(3, "9");
  } else {
    return false;
  }
  return true;
}

bool applyChileWorkaround(Uri& uri) {
  const aString user = uri.getUser();
  aString rewritten;
  if (!chileWorkaroundUser(user, rewritten)) return false;
  SAL_LOG_DEBUG(getClientLog, "chilieWorkaround '%s' => '%s'", user.c_str(), rewritten.c_str());
  uri.setUser(rewritten);
  return true;
}

}  // namespace SIP
