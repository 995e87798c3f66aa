#include "Enablers/PhoneNumbers/PhoneRegex.h"

#include <climits>
#include <new>

#include "SAL/Containers/aString.h"
#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getLog, "sal.regex")

namespace {

enum : uint32_t {
  MOD_OPTIONAL = 1,  // the node may be skipped (through m_skip)
  MOD_CAPTURE = 2,   // the group captures
};

// Flag of a match call: the match must end at the end of the text.
constexpr int MATCH_TO_END = 1;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The capture array of one matchCaptures call.
struct RegexCaptures {
  SAL::Array<RegexCapture>* pairs;
};

// A node of the pattern graph. A plain node consumes nothing: it serves as
// an alternation node (optional, its path in m_next, the next alternative in
// m_skip) and as the join node where the branches of a group meet.
class RegexNode : public PhoneRegex {
 public:
  uint32_t m_modifiers = 0;
  RegexNode* m_next = nullptr;  // follows when this node matched; null ends the chain
  RegexNode* m_skip = nullptr;  // for an optional node, follows when it is skipped
  uint32_t m_mark = 0;          // walk marker used while compiling

  bool fullMatch(const char* text) const override {
    if (!text) return false;
    const char* pos = text;
    return match(pos, MATCH_TO_END, nullptr) && *pos == '\0';
  }
  int prefixMatch(const char* text) const override {
    if (!text) return 0;
    const char* pos = text;
    return match(pos, 0, nullptr) ? int(pos - text) : 0;
  }
  int matchCaptures(const char*, SAL::Array<RegexCapture>&) const override { return -1; }
  bool isEmpty() const override { return false; }

  virtual bool isSingleChar() const { return false; }
  // Matches this node and the rest of the chain; advances pos on success.
  virtual bool match(const char*& pos, int flags, RegexCaptures* caps) const {
    const char* p = pos;
    if (matchSelf(p, flags, caps) && follow(m_next, p, flags, caps)) {
      pos = p;
      return true;
    }
    if (!(m_modifiers & MOD_OPTIONAL)) return false;
    p = pos;
    if (!follow(m_skip, p, flags, caps)) return false;
    pos = p;
    return true;
  }
  // Matches this node's own element only.
  virtual bool matchSelf(const char*&, int, RegexCaptures*) const { return true; }

 protected:
  // The rest of a chain from `node`, or the end-of-chain rule without one.
  static bool follow(const RegexNode* node, const char*& pos, int flags, RegexCaptures* caps) {
    if (node) return node->match(pos, flags, caps);
    return !(flags & MATCH_TO_END) || *pos == '\0';
  }
};

class RegexGroup : public RegexNode {
 public:
  RegexGroup* m_next_group = nullptr;  // next group in order of opening parenthesis
  int m_captureIndex = -1;             // index in the capture array, -1 when not capturing
  // The root group owns every node of its pattern.
  SAL::Array<RegexNode*> m_owned;

  ~RegexGroup() override {
    for (int i = 0; i < m_owned.size(); ++i) delete m_owned[i];
  }

  // Records where the group starts. A path that fails gives back what it
  // recorded, so a group reports text only from the path that matched.
  bool match(const char*& pos, int flags, RegexCaptures* caps) const override {
    if (!caps || !(m_modifiers & MOD_CAPTURE) || m_captureIndex < 0 || m_captureIndex >= caps->pairs->size())
      return RegexNode::match(pos, flags, caps);
    RegexCapture& pair = (*caps->pairs)[m_captureIndex];
    const RegexCapture saved = pair;
    pair.start = pos;
    const char* p = pos;
    if (follow(m_next, p, flags, caps)) {
      pos = p;
      return true;
    }
    pair = saved;
    if (!(m_modifiers & MOD_OPTIONAL)) return false;
    p = pos;
    if (!follow(m_skip, p, flags, caps)) return false;
    pos = p;
    return true;
  }

  int matchCaptures(const char* text, SAL::Array<RegexCapture>& captures) const override {
    int groups = 0;
    for (const RegexGroup* g = this; g; g = g->m_next_group)
      if (g->m_modifiers & MOD_CAPTURE) ++groups;
    captures.setSize(0);
    for (int i = 0; i < groups; ++i) {
      if (captures.add(RegexCapture{}) < 0) {
        captures.setSize(0);
        return -1;
      }
    }
    RegexCaptures caps{&captures};
    const char* pos = text ? text : "";
    const bool ok = text && match(pos, 0, &caps);
    if (!ok) {
      for (int i = 0; i < captures.size(); ++i) captures[i] = RegexCapture{};
      return -1;
    }
    // Groups tried on a path that was given up may have stored an end
    // beyond the match: they took no part in it.
    const char* end = pos;
    for (int i = 1; i < captures.size(); ++i) {
      RegexCapture& c = captures[i];
      if (c.end && c.end > end) c = RegexCapture{};
    }
    if (captures.size() > 0) {
      captures[0].start = text;
      captures[0].end = end;
    }
    return int(end - text);
  }
};

class RegexGroupEnd : public RegexNode {
 public:
  explicit RegexGroupEnd(const RegexGroup* group) : m_group(group) {}
  bool match(const char*& pos, int flags, RegexCaptures* caps) const override {
    const int index = m_group->m_captureIndex;
    if (!caps || index < 0 || index >= caps->pairs->size()) return RegexNode::match(pos, flags, caps);
    const char* saved = (*caps->pairs)[index].end;
    (*caps->pairs)[index].end = pos;
    if (RegexNode::match(pos, flags, caps)) return true;
    (*caps->pairs)[index].end = saved;
    return false;
  }

 private:
  const RegexGroup* m_group;
};

class RegexChar : public RegexNode {
 public:
  explicit RegexChar(char c) : m_char(c) {}
  bool isSingleChar() const override { return true; }
  bool matchSelf(const char*& pos, int, RegexCaptures*) const override {
    if (*pos != m_char) return false;
    ++pos;
    return true;
  }

 private:
  char m_char;
};

class RegexLiteral : public RegexNode {
 public:
  explicit RegexLiteral(const char* begin, int length) : m_text(begin, length) {}
  bool matchSelf(const char*& pos, int, RegexCaptures*) const override {
    const char* p = pos;
    for (const char* t = m_text.c_str(); *t; ++t, ++p)
      if (*p != *t) return false;  // the text's NUL never equals a literal character
    pos = p;
    return true;
  }
  bool valid() const { return m_text.getLength() > 0; }

 private:
  aString m_text;
};

class RegexDigitClass : public RegexNode {
 public:
  explicit RegexDigitClass(uint16_t members) : m_members(members) {}
  bool matchSelf(const char*& pos, int, RegexCaptures*) const override {
    if (!isDigit(*pos) || !(m_members & (1u << (*pos - '0')))) return false;
    ++pos;
    return true;
  }

 private:
  uint16_t m_members;  // bit d set: digit d is a member
};

class RegexDigitRun : public RegexNode {
 public:
  RegexDigitRun(int32_t minimum, int32_t maximum) : m_min(minimum), m_max(maximum) {}
  bool match(const char*& pos, int flags, RegexCaptures* caps) const override {
    int32_t avail = 0;
    while (avail < m_max && isDigit(pos[avail])) ++avail;
    if (avail < m_min) return false;
    if (m_next && m_min != m_max) {
      // Longest first, then one digit fewer down to the minimum.
      for (int32_t n = avail; n >= m_min; --n) {
        const char* p = pos + n;
        if (m_next->match(p, flags, caps)) {
          pos = p;
          return true;
        }
      }
      return false;
    }
    const char* p = pos + avail;
    if (!follow(m_next, p, flags, caps)) return false;
    pos = p;
    return true;
  }
  bool matchSelf(const char*& pos, int, RegexCaptures*) const override {
    int32_t n = 0;
    while (n < m_max && isDigit(pos[n])) ++n;
    if (n < m_min) return false;
    pos += n;
    return true;
  }

 private:
  int32_t m_min;
  int32_t m_max;
};

// Recursive-descent compiler of one pattern text into a graph under a root
// group. Every node is registered with the root, which deletes them all.
class RegexCompiler {
 public:
  explicit RegexCompiler(const char* text) : m_pos(text) {}

  RegexGroup* compile() {
    RegexGroup* root = new (std::nothrow) RegexGroup;
    if (!root) return nullptr;
    root->m_modifiers = MOD_CAPTURE;
    root->m_captureIndex = 0;
    m_root = root;
    m_lastGroup = root;
    const bool ok = parseGroup(root, true) && *m_pos == '\0';
    if (!ok) {
      delete root;
      return nullptr;
    }
    return root;
  }

 private:
  // Registers a new node with the root; deletes it and answers null when
  // the registry cannot grow.
  template <class N>
  N* own(N* node) {
    if (!node) return nullptr;
    if (m_root->m_owned.add(node) < 0) {
      delete node;
      return nullptr;
    }
    return node;
  }

  // Where the next node goes: the link slot, and the skip slot of the last
  // optional element, which must receive the next node as well.
  struct Slots {
    RegexNode** link;
    RegexNode** pendingSkip;
    void attach(RegexNode* node) {
      *link = node;
      if (pendingSkip) {
        *pendingSkip = node;
        pendingSkip = nullptr;
      }
      link = &node->m_next;
    }
    void makeOptional(RegexNode* node) {
      node->m_modifiers |= MOD_OPTIONAL;
      pendingSkip = &node->m_skip;
    }
  };

  bool takeOptionalMark() {
    if (*m_pos != '?') return false;
    ++m_pos;
    return true;
  }

  // A decimal count in braces; false on overflow or no digits.
  bool readCount(int32_t& value) {
    if (!isDigit(*m_pos)) return false;
    int64_t v = 0;
    while (isDigit(*m_pos)) {
      v = v * 10 + (*m_pos - '0');
      if (v > INT_MAX) return false;
      ++m_pos;
    }
    value = int32_t(v);
    return true;
  }

  // Parses the content of `group` up to its ")" (consumed) or the end of
  // the text. The root group stops before a ")".
  bool parseGroup(RegexGroup* group, bool isRoot) {
    Slots slots{&group->m_next, nullptr};
    for (;;) {
      const char c = *m_pos;
      if (c == '\0') break;
      if (c == ')') {
        if (isRoot) break;  // left unconsumed: the compilation fails
        ++m_pos;
        break;
      }
      if (isDigit(c) || c == '#') {
        const char* start = m_pos;
        while (isDigit(*m_pos) || *m_pos == '#') ++m_pos;
        const int run = int(m_pos - start);
        const bool optional = *m_pos == '?';
        if (run == 1) {
          RegexChar* node = own(new (std::nothrow) RegexChar(*start));
          if (!node) return false;
          slots.attach(node);
          if (takeOptionalMark()) slots.makeOptional(node);
          continue;
        }
        const int literalLength = optional ? run - 1 : run;
        if (literalLength >= 2 || !optional) {
          RegexLiteral* literal = own(new (std::nothrow) RegexLiteral(start, literalLength));
          if (!literal || !literal->valid()) return false;
          slots.attach(literal);
        } else {
          RegexChar* first = own(new (std::nothrow) RegexChar(*start));
          if (!first) return false;
          slots.attach(first);
        }
        if (optional) {
          ++m_pos;
          RegexChar* last = own(new (std::nothrow) RegexChar(start[run - 1]));
          if (!last) return false;
          slots.attach(last);
          slots.makeOptional(last);
        }
        continue;
      }
      if (c == '[') {
        ++m_pos;
        uint16_t members = 0;
        int count = 0;
        while (*m_pos != ']') {
          const char low = *m_pos;
          if (!isDigit(low)) return false;  // a non-digit member or an unterminated set
          ++m_pos;
          char high = low;
          if (*m_pos == '-') {
            high = m_pos[1];
            if (!isDigit(high) || high <= low) return false;
            m_pos += 2;
          }
          for (char d = low; d <= high; ++d) {
            members |= uint16_t(1u << (d - '0'));
            ++count;
          }
          if (count > 15) return false;
        }
        ++m_pos;
        if (count == 0) return false;
        RegexDigitClass* node = own(new (std::nothrow) RegexDigitClass(members));
        if (!node) return false;
        slots.attach(node);
        if (takeOptionalMark()) slots.makeOptional(node);
        continue;
      }
      if (c == '\\') {
        if (m_pos[1] != 'd') return false;
        m_pos += 2;
        int32_t lo = 1, hi = 1;
        if (*m_pos == '?') {
          ++m_pos;
          lo = 0;
        } else if (*m_pos == '{') {
          ++m_pos;
          if (!readCount(lo)) return false;
          hi = lo;
          if (*m_pos == ',') {
            ++m_pos;
            if (!readCount(hi) || hi < lo) return false;
          }
          if (*m_pos != '}') return false;
          ++m_pos;
        }
        RegexDigitRun* node = own(new (std::nothrow) RegexDigitRun(lo, hi));
        if (!node) return false;
        slots.attach(node);
        continue;
      }
      if (c == '(') {
        ++m_pos;
        bool capture = true;
        if (*m_pos == '?') {
          if (m_pos[1] != ':') return false;
          m_pos += 2;
          capture = false;
        }
        RegexGroup* sub = own(new (std::nothrow) RegexGroup);
        if (!sub) return false;
        if (capture) {
          sub->m_modifiers |= MOD_CAPTURE;
          sub->m_captureIndex = ++m_captureCount;
        }
        slots.attach(sub);
        m_lastGroup->m_next_group = sub;
        m_lastGroup = sub;
        if (!parseGroup(sub, false)) return false;
        if (!sub->m_next) return false;  // an empty group
        const bool optional = takeOptionalMark();
        RegexNode* last = closeGroup(sub);
        if (!last) return false;
        slots.link = &last->m_next;
        if (optional) slots.makeOptional(sub);
        continue;
      }
      if (c == '|') {
        if (!group->m_next) return false;  // "|" may not open a group
        ++m_pos;
        RegexNode* alt = own(new (std::nothrow) RegexNode);
        if (!alt) return false;
        alt->m_modifiers = MOD_OPTIONAL;
        alt->m_next = group->m_next;
        group->m_next = alt;
        slots.link = &alt->m_skip;
        slots.pendingSkip = nullptr;  // the next alternative starts at the skip slot
        continue;
      }
      return false;  // letters, ".", "*", "+", "^", "$", a stray "?", "]", "{", ...
    }
    return group->m_next != nullptr;
  }

  // Ends a group's chain: returns the node after which the next element
  // follows. A group without optional elements that does not capture ends
  // at its last node; otherwise a closing node (the capture's end, or a
  // plain join node) is appended to every path through the group.
  RegexNode* closeGroup(RegexGroup* group) {
    bool anyOptional = false;
    RegexNode* last = group;
    for (RegexNode* n = group->m_next; n; n = n->m_next) {
      if (n->m_modifiers & MOD_OPTIONAL) anyOptional = true;
      last = n;
    }
    if (!anyOptional && !(group->m_modifiers & MOD_CAPTURE)) return last;
    RegexNode* end = (group->m_modifiers & MOD_CAPTURE) ? static_cast<RegexNode*>(own(new (std::nothrow) RegexGroupEnd(group)))
                                                         : own(new (std::nothrow) RegexNode);
    if (!end) return nullptr;
    if (!appendToAllPaths(group->m_next, end)) return nullptr;
    return end;
  }

  // Sets every open end below `start` (an empty m_next, and an empty m_skip
  // of an optional node) to `end`; each node is visited once.
  bool appendToAllPaths(RegexNode* start, RegexNode* end) {
    const uint32_t mark = ++m_walk;
    SAL::Array<RegexNode*> stack;
    if (stack.add(start) < 0) return false;
    while (stack.size() > 0) {
      RegexNode* n = stack[stack.size() - 1];
      stack.removeAt(stack.size() - 1);
      if (n->m_mark == mark || n == end) continue;
      n->m_mark = mark;
      if (n->m_modifiers & MOD_OPTIONAL) {
        if (!n->m_skip) {
          n->m_skip = end;
        } else if (stack.add(n->m_skip) < 0) {
          return false;
        }
      }
      if (!n->m_next) {
        n->m_next = end;
      } else if (n->m_next != end && stack.add(n->m_next) < 0) {
        return false;
      }
    }
    return true;
  }

  const char* m_pos;
  RegexGroup* m_root = nullptr;
  RegexGroup* m_lastGroup = nullptr;
  int m_captureCount = 0;
  uint32_t m_walk = 0;
};

}  // namespace

PhoneRegex* PhoneRegex::compile(const char* pattern) {
  if (!pattern) return nullptr;
  RegexCompiler compiler(pattern);
  RegexGroup* root = compiler.compile();
  if (!root) {
    if (SAL::Logger* log = getLogDebug()) log->debug("Failed to parse regex: %s", pattern);
    return nullptr;
  }
  return root;
}
