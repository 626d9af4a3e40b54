// The plugin layer's own bookkeeping: the page's event subscriptions.

#include <gtest/gtest.h>

#include "app/plugins.h"

namespace tolvrane {
namespace {

TEST(EventSubscriptions, AnEventIsListenedUntilItsLastSubscriptionEnds) {
  app::EventListeners listeners;
  auto a = listeners.listen("sync:status");
  auto b = listeners.listen("sync:status");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(listeners.listened("sync:status"));
  EXPECT_FALSE(listeners.listened("sync:progress"));
  listeners.unlisten("sync:status", *a);
  EXPECT_TRUE(listeners.listened("sync:status"));
  listeners.unlisten("sync:progress", *b);  // the id under another name ends nothing
  EXPECT_TRUE(listeners.listened("sync:status"));
  listeners.unlisten("sync:status", *b);
  EXPECT_FALSE(listeners.listened("sync:status"));

  listeners.listen("sync:activity");
  listeners.clear();
  EXPECT_FALSE(listeners.listened("sync:activity"));

  for (std::string bad : {"", "sync status", "a\"b", "é", "x;alert(1)"}) {
    EXPECT_FALSE(listeners.listen(bad)) << bad;
  }
  for (std::string good : {"sync:status", "a-b/c_d:9"}) EXPECT_TRUE(listeners.listen(good)) << good;
}

}  // namespace
}  // namespace tolvrane
