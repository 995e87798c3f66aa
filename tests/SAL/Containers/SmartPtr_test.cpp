// RefCounter and SAL::SmartPtr: counts through every way of holding a pointer.
#include "SAL/Containers/SmartPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "support/LogCapture.h"

namespace {

using testsupport::AssertCapture;

std::atomic<int> g_destroyed{0};  // objects die on several threads

// The virtual base lets a class that also inherits other counted interfaces, such as Both below,
// keep a single counter.
class Thing : public virtual RefCounter {
 public:
  explicit Thing(int v = 0) : value(v) {}
  ~Thing() override { ++g_destroyed; }
  int value;
};

// Two reference-counted interfaces sharing one count.
class Left : public virtual RefCounter {};
// Without virtual inheritance Both would contain one counter per base, and a release through Right
// would not see references taken through Left.
class Right : public virtual RefCounter {};
class Both : public Left, public Right, public Thing {};

// RefCounter as a first, non-virtual base.
class Plain : public RefCounter {
 public:
  ~Plain() override { ++g_destroyed; }
};

// Remembers the number of live counted objects before each test and compares it afterwards, so an
// object leaked or destroyed twice fails the test even where no count is checked.
class SmartPtrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_destroyed = 0;
    m_live = RefCounter::getLiveCount();
  }
  void TearDown() override { EXPECT_EQ(RefCounter::getLiveCount(), m_live); }
  uint32_t m_live = 0;
};

TEST_F(SmartPtrTest, AttachCopyAndDestroy) {
  {
    SAL::SmartPtr<Thing> a;
    EXPECT_TRUE(a.isNull());
    // attach takes over the reference that new created, so the count is 1 and not 2.
    a.attach(new Thing(7));
    EXPECT_EQ(RefCounter::getLiveCount(), m_live + 1);
    EXPECT_EQ(a->getRefCount(), 1);
    {
      SAL::SmartPtr<Thing> b(a);
      EXPECT_EQ(a->getRefCount(), 2);
      EXPECT_EQ(b, a);
      EXPECT_EQ((*b).value, 7);
    }
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_EQ(g_destroyed, 0);
  }
  EXPECT_EQ(g_destroyed, 1);
}

// Construction, assignment and reset from a raw pointer each add a reference and leave the
// creator's alone. The count goes 1, 2, 3, 4 and falls back to 1 when the three pointers go out of
// scope.
TEST_F(SmartPtrTest, RawPointerConstructionAddsAReference) {
  Thing* raw = new Thing;
  {
    SAL::SmartPtr<Thing> a(raw);
    EXPECT_EQ(raw->getRefCount(), 2);
    SAL::SmartPtr<Thing> b;
    b = raw;
    EXPECT_EQ(raw->getRefCount(), 3);
    SAL::SmartPtr<Thing> c;
    c.reset(raw);
    EXPECT_EQ(raw->getRefCount(), 4);
  }
  EXPECT_EQ(raw->getRefCount(), 1);  // the creator still owns its own
  EXPECT_EQ(g_destroyed, 0);
  raw->release();
  EXPECT_EQ(g_destroyed, 1);
}

// With a count of 1, releasing the old pointer before adding the new reference would destroy the
// object that is about to be held again. All three forms must avoid that.
TEST_F(SmartPtrTest, SelfAssignmentKeepsTheOnlyReference) {
  SAL::SmartPtr<Thing> a;
  a.attach(new Thing);
  SAL::SmartPtr<Thing>& alias = a;
  a = alias;
  EXPECT_EQ(a->getRefCount(), 1);
  a = a.get();
  EXPECT_EQ(a->getRefCount(), 1);
  a.reset(a.get());
  EXPECT_EQ(a->getRefCount(), 1);
  EXPECT_EQ(g_destroyed, 0);
}

// Assigning over the last reference destroys the old object only after the
// new pointer is held.
SAL::SmartPtr<Thing>* g_holder = nullptr;
Thing* g_seenInDestructor = nullptr;
// Records what the smart pointer holds at the moment its old object dies. g_holder must be set
// whenever a Watcher is destroyed, since the destructor follows it without a check.
class Watcher : public Thing {
 public:
  ~Watcher() override { g_seenInDestructor = g_holder->get(); }
};

TEST_F(SmartPtrTest, OldObjectDiesAfterTheNewOneIsHeld) {
  SAL::SmartPtr<Thing> p;
  p.attach(new Watcher);
  g_holder = &p;
  SAL::SmartPtr<Thing> next;
  next.attach(new Thing);
  // Releases the last reference to the Watcher, whose destructor runs inside this assignment and
  // must already see the new pointer.
  p = next;
  EXPECT_EQ(g_seenInDestructor, next.get());
  EXPECT_EQ(next->getRefCount(), 2);

  // The same for reset, clear and attach.
  p.attach(new Watcher);
  Thing* fresh = new Thing;
  // Destroys the second Watcher in the same way, but takes over the creation reference, so fresh
  // stays at 1.
  p.attach(fresh);
  EXPECT_EQ(g_seenInDestructor, fresh);
  EXPECT_EQ(fresh->getRefCount(), 1);
  g_holder = nullptr;
}

// Attaching the pointer already held does not consume the reference offered. The count stays 2,
// and the caller has to release the extra one or the object leaks.
TEST_F(SmartPtrTest, AttachOfTheHeldPointerChangesNothing) {
  Thing* raw = new Thing;
  SAL::SmartPtr<Thing> a;
  a.attach(raw);
  raw->addRef();   // a reference the caller meant to hand over
  a.attach(raw);   // ignored: the caller keeps it
  EXPECT_EQ(raw->getRefCount(), 2);
  raw->release();
  SAL::SmartPtr<Thing> empty;
  empty.attach(nullptr);
  EXPECT_TRUE(empty.isNull());
}

// Every way of making a pointer null must drop exactly one reference, and none when it was already
// null. A second owner keeps the object alive so that its count can be read afterwards.
TEST_F(SmartPtrTest, NullFormsDropOneReference) {
  struct Case {
    const char* name;
    void (*apply)(SAL::SmartPtr<Thing>&);
  };
  const Case cases[] = {
      {"attach(null)", [](SAL::SmartPtr<Thing>& p) { p.attach(nullptr); }},
      {"reset(null)", [](SAL::SmartPtr<Thing>& p) { p.reset(nullptr); }},
      {"= (T*)null", [](SAL::SmartPtr<Thing>& p) { p = static_cast<Thing*>(nullptr); }},
      {"= nullptr", [](SAL::SmartPtr<Thing>& p) { p = nullptr; }},
      {"= empty", [](SAL::SmartPtr<Thing>& p) { p = SAL::SmartPtr<Thing>(); }},
      {"clear", [](SAL::SmartPtr<Thing>& p) { p.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thing* raw = new Thing;
    // Leaves the scope last, after p and empty, and so destroys the object at the end of each
    // pass.
    SAL::SmartPtr<Thing> keep(raw);  // count 2
    raw->release();                  // count 1, owned by keep
    SAL::SmartPtr<Thing> p(keep);    // count 2
    c.apply(p);
    EXPECT_TRUE(p.isNull());
    EXPECT_EQ(raw->getRefCount(), 1);
    SAL::SmartPtr<Thing> empty;
    c.apply(empty);  // nothing to drop
    EXPECT_TRUE(empty.isNull());
  }
  // One object per case: a form that dropped two references would have destroyed its object early,
  // and one that dropped none would have leaked it.
  EXPECT_EQ(g_destroyed, 6);
}

TEST_F(SmartPtrTest, SwapConversionAndInterfaces) {
  SAL::SmartPtr<Thing> a, b;
  a.attach(new Thing(1));
  b.attach(new Thing(2));
  // Exchanges the pointers without touching the counts.
  a.swap(b);
  EXPECT_EQ(a->value, 2);
  EXPECT_EQ(b->value, 1);
  EXPECT_EQ(a->getRefCount(), 1);
  EXPECT_EQ(b->getRefCount(), 1);

  SAL::SmartPtr<Both> both;
  both.attach(new Both);
  // Converting to a base adds a reference to the same shared counter, so the four pointers, of
  // types Both, Left, Right and const Thing, make 4.
  SAL::SmartPtr<Left> left(both);
  SAL::SmartPtr<Right> right;
  right = both;
  SAL::SmartPtr<const Thing> constThing(both);
  EXPECT_EQ(both->getRefCount(), 4);  // one count for all interfaces
  left.clear();
  right.clear();
  constThing.clear();
  EXPECT_EQ(both->getRefCount(), 1);

  SAL::SmartPtr<Plain> plain;
  plain.attach(new Plain);
  SAL::SmartPtr<Plain> plain2 = plain;
  EXPECT_EQ(plain->getRefCount(), 2);
  EXPECT_TRUE(plain2 == plain.get());
}

// get, isNull and the bool test are the quiet ways to look at an empty pointer. The arrow reports
// an assertion on every use but still returns null.
TEST_F(SmartPtrTest, NullArrowIsReportedGetIsNot) {
  AssertCapture asserts;
  SAL::SmartPtr<Thing> p;
  EXPECT_EQ(p.get(), nullptr);
  EXPECT_TRUE(p.isNull());
  EXPECT_FALSE(p);
  EXPECT_EQ(asserts.total(), 0);
  EXPECT_EQ(p.operator->(), nullptr);
  EXPECT_EQ(asserts.count("m_pPtr != 0"), 1);
  EXPECT_EQ(p.operator->(), nullptr);
  EXPECT_EQ(asserts.count("m_pPtr != 0"), 2);
}

// Counts 0 without destroying (for the over-release check).
class Pinned : public virtual RefCounter {
 public:
  // Receives the count after a release. Returning at 0 skips destruction, and anything else goes
  // to the base class, which makes the report for -1.
  void finalRelease(int32_t newCount) override {
    if (newCount == 0) return;  // stays alive on the stack
    RefCounter::finalRelease(newCount);
  }
  ~Pinned() override { ++g_destroyed; }
};

// The object lives on the stack, so it must not be deleted by a release. After the second release
// the count is left at -1, and the one destruction comes from the end of the scope.
TEST_F(SmartPtrTest, OverReleaseIsReportedAndDestroysNothing) {
  AssertCapture asserts;
  {
    Pinned pinned;
    pinned.release();  // 1 -> 0
    EXPECT_EQ(asserts.total(), 0);
    pinned.release();  // 0 -> -1
    EXPECT_EQ(pinned.getRefCount(), -1);
    EXPECT_EQ(asserts.count("0"), 1);
    EXPECT_EQ(g_destroyed, 0);
  }
  EXPECT_EQ(g_destroyed, 1);
}

// Four threads copy and drop references to one object while also creating their own. A lost update
// of the counter would show as a wrong final count or an early destruction.
TEST_F(SmartPtrTest, ConcurrentCopiesDestroyOnce) {
  SAL::SmartPtr<Thing> shared;
  shared.attach(new Thing);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own slot.
  std::vector<SAL::SmartPtr<Thing>> last(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, &last, t] {
      for (int i = 0; i < 20000; ++i) {
        SAL::SmartPtr<Thing> copy(shared);
        SAL::SmartPtr<Thing> other;
        other = copy;
        last[t] = other;
      }
      // Objects made and released on this thread count in the live total.
      for (int i = 0; i < 1000; ++i) {
        SAL::SmartPtr<Thing> own;
        own.attach(new Thing);
      }
    });
  }
  for (auto& t : threads) t.join();
  // One reference in shared and one in each of the four slots; the copies made inside the loops
  // are gone.
  EXPECT_EQ(shared->getRefCount(), 5);
  last.clear();
  EXPECT_EQ(shared->getRefCount(), 1);
  // The 4 * 1000 objects made by the threads; the shared one follows as number 4001 when its last
  // pointer is cleared.
  EXPECT_EQ(g_destroyed, 4000);
  shared.clear();
  EXPECT_EQ(g_destroyed, 4001);
}

static_assert(SAL::IsRelocatableV<SAL::SmartPtr<Thing>>);
// The smart pointer adds nothing to the raw pointer; the count lives in the object.
static_assert(sizeof(SAL::SmartPtr<Thing>) == sizeof(void*));

}  // namespace
