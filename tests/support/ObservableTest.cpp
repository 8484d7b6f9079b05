/*
 * Pins down when an Observable calls its observers: on each assignment, in subscription order, and
 * only while the Subscription lives. It also covers observers that subscribe or cancel from inside
 * their own callback, where the list of observers changes during a notification.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Observable.h"

namespace qv {
namespace {

TEST(Observable, NotifiesOnEveryAssignmentEvenWithTheSameValue) {
  Observable<int> value(1);
  std::vector<int> seen;
  // Subscribing does not deliver the current value: the first 1 in the list comes from the
  // assignment below.
  auto sub = value.subscribe([&](const int& v) { seen.push_back(v); });
  value = 1;
  value = 2;
  value.set(2);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(value.get(), 2);
}

TEST(Observable, DroppingTheSubscriptionStopsNotifications) {
  Observable<std::string> value;
  int calls = 0;
  {
    auto sub = value.subscribe([&](const std::string&) { ++calls; });
    value = "a";
  }
  value = "b";
  EXPECT_EQ(calls, 1);
}

TEST(Observable, ObserversRunInSubscriptionOrderAndMaySubscribeWhileCalled) {
  Observable<int> value;
  std::vector<std::string> order;
  std::vector<Subscription> added;
  auto first = value.subscribe([&](const int&) {
    order.push_back("first");
    added.push_back(value.subscribe([&](const int&) { order.push_back("added"); }));
  });
  auto second = value.subscribe([&](const int&) { order.push_back("second"); });
  value = 1;
  // Only a lower bound, since it is left open whether an observer added during a round already
  // runs in that round.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "first");
  EXPECT_EQ(order[1], "second");
  order.clear();
  value = 2;
  EXPECT_EQ(order[0], "first");
  EXPECT_EQ(order[1], "second");
  // The observer added in the first round comes after both older ones. The round itself adds
  // another, so only the first three entries are checked.
  EXPECT_EQ(order[2], "added");
}

TEST(Observable, ModifyChangesInPlaceAndNotifiesOnce) {
  Observable<std::vector<int>> list;
  int calls = 0;
  auto sub = list.subscribe([&](const std::vector<int>&) { ++calls; });
  // Two changes inside one modify call give a single notification.
  list.modify([](std::vector<int>& v) {
    v.push_back(1);
    v.push_back(2);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list->size(), 2u);
}

TEST(Observable, AnObserverMayDropItsOwnSubscription) {
  Observable<int> value;
  int calls = 0;
  // Declared before it is assigned, so the callback can reach its own subscription and cancel it
  // while being called.
  Subscription sub;
  sub = value.subscribe([&](const int&) {
    ++calls;
    sub.cancel();
  });
  value = 1;
  value = 2;
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qv
