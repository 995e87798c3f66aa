// The options manager's listener slot: what it holds after each change.
#include <gtest/gtest.h>

#include "Enablers/Client/impl/CapabilityManagers.h"

namespace {

using SAL::aString;

class Listener : public RCS::OptionsListener {
 public:
  void onServiceDiscovery(const SIP::Uri&, const SAL::Array<aString>&, int64_t) override {}
  void onServiceDiscoveryFailed(const SIP::Uri&, int32_t, int64_t) override {}
};

TEST(OptionsManagerListener, SettingReplacesTheHeldListener) {
  SAL::SmartPtr<RCS::OptionsManagerImpl> manager;
  manager.attach(new RCS::OptionsManagerImpl(nullptr));
  SAL::SmartPtr<Listener> first, second;
  first.attach(new Listener);
  second.attach(new Listener);
  EXPECT_FALSE(manager->hasHandler());

  manager->setHandler(first.get());
  EXPECT_EQ(manager->getHandler().get(), first.get());
  EXPECT_EQ(first->getRefCount(), 2);  // ours and the manager's

  // The new listener is held and the old one let go.
  manager->setHandler(second.get());
  EXPECT_EQ(manager->getHandler().get(), second.get());
  EXPECT_EQ(first->getRefCount(), 1);
  EXPECT_EQ(second->getRefCount(), 2);

  // Setting the held one again keeps one reference.
  manager->setHandler(second.get());
  EXPECT_EQ(second->getRefCount(), 2);

  // Null empties the slot.
  manager->setHandler(nullptr);
  EXPECT_FALSE(manager->hasHandler());
  EXPECT_EQ(second->getRefCount(), 1);

  // quit lets go of a listener still held.
  manager->setHandler(first.get());
  manager->quit();
  EXPECT_FALSE(manager->hasHandler());
  EXPECT_EQ(first->getRefCount(), 1);
}

}  // namespace
