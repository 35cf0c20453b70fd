/*
 * Tests that Variables is a handle: copies, assignment and moves all reach one name-to-double map,
 * which outlives the handle that made it. The other tests check overwriting, removal returning the
 * old value or nullopt, clearing, name and pair snapshots that survive clear(), interned names,
 * and NaN or infinity kept as values.
 */
#include "korvo/variables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace korvo {
namespace {

TEST(Variables, HandlesShareOneMap) {
  Variables a;
  Variables b = a;
  Variables c;
  c = b;
  a.set("limit", 3.5);
  EXPECT_EQ(b.get("limit"), 3.5);
  EXPECT_EQ(c.get("limit"), 3.5);
  c.remove("limit");
  EXPECT_FALSE(a.contains("limit"));
  // a, b and c all hold the map, so the count is 3.
  EXPECT_EQ(a.use_count(), 3u);
  EXPECT_TRUE(a.same_map(c));
  // A fresh Variables gets its own map.
  EXPECT_FALSE(a.same_map(Variables()));
}

TEST(Variables, MapOutlivesTheHandleThatMadeIt) {
  Variables* first = new Variables;
  first->set("x", 1.0);
  Variables second = *first;
  delete first;
  EXPECT_EQ(second.get("x"), 1.0);
  // After the delete, second is the only holder.
  EXPECT_EQ(second.use_count(), 1u);
}

TEST(Variables, MovedFromHandleStaysUsable) {
  Variables a;
  a.set("x", 1.0);
  Variables b = std::move(a);
  // The moved-from handle still writes into the map that b now reaches.
  a.set("y", 2.0);  // NOLINT(bugprone-use-after-move): still a handle of the same map
  EXPECT_EQ(b.get("y"), 2.0);
}

TEST(Variables, SetOverwritesKeepingOneEntry) {
  Variables v;
  v.set("x", 1.0);
  v.set(std::string("x"), 2.0);
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v.get("x"), 2.0);
}

TEST(Variables, RemoveAndClear) {
  Variables v;
  EXPECT_EQ(v.remove("missing"), std::nullopt);
  EXPECT_TRUE(v.is_empty());
  v.set("a", 1.0);
  v.set("b", 2.0);
  EXPECT_EQ(v.remove("a"), 1.0);
  EXPECT_EQ(v.remove("a"), std::nullopt);
  EXPECT_EQ(v.get("a"), std::nullopt);
  v.clear();
  EXPECT_TRUE(v.is_empty());
  EXPECT_EQ(v.get("b"), std::nullopt);
}

TEST(Variables, SnapshotsAreIndependentOfLaterChanges) {
  Variables v;
  EXPECT_TRUE(v.names().empty());
  for (int i = 0; i < 20; ++i) v.set("v" + std::to_string(i), i);
  auto names = v.names();
  // Both snapshots are taken before clear(), so each keeps all 20 entries.
  const auto pairs = v.iter();
  v.clear();
  ASSERT_EQ(names.size(), 20u);
  ASSERT_EQ(pairs.size(), 20u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const auto& [name, value] : pairs) {
    // Value i was stored under "v" plus i, so casting it back rebuilds the name.
    EXPECT_EQ(name.view(), "v" + std::to_string(static_cast<int>(value)));
  }
}

TEST(Variables, StoredNamesAreInterned) {
  Variables v;
  v.set("speed", 1.0);
  // Equal data() pointers show that the stored name and intern("speed") share storage.
  EXPECT_EQ(v.names().front().data(), intern("speed").data());
}

TEST(Variables, NaNAndInfinitiesAreOrdinaryValues) {
  Variables v;
  v.set("n", std::numeric_limits<double>::quiet_NaN());
  v.set("i", -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*v.get("n")));
  EXPECT_EQ(v.get("i"), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace korvo
