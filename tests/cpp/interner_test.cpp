/*
 * Checks the name interner. On one thread, equal text yields one shared storage address. Another
 * thread gets an equal Name with its own storage, which compares and hashes like the first and
 * stays readable after that thread ends. The tests also cover the empty name, long text and text
 * with embedded NULs, address stability over thousands of names, ordering by content, and NameHash
 * seeds that differ per instance.
 */
#include "korvo/interner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_set>

namespace korvo {
namespace {

TEST(Interner, SameTextOnOneThreadSharesStorage) {
  std::string text = "speed";
  const Name a = intern(text);
  text[0] = 'S';  // the interned copy does not alias the caller's buffer
  const Name b = intern("speed");
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.view(), "speed");
  EXPECT_NE(intern("Speed").data(), a.data());
}

TEST(Interner, OtherThreadsHoldEqualCopies) {
  const Name here = intern("speed");
  Name there;
  // The lambda writes `there` by reference, and join() returns before the test reads it, so the
  // two threads never touch it at once.
  std::thread([&] { there = intern("speed"); }).join();
  EXPECT_NE(here.data(), there.data());
  EXPECT_EQ(here, there);            // compared by content
  EXPECT_EQ(there.view(), "speed");  // still readable after that thread ended
  const NameHash hash;
  EXPECT_EQ(hash(here), hash(there));
}

TEST(Interner, EmptyTextIsTheEmptyName) {
  const Name empty = intern("");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, Name());
  EXPECT_EQ(empty.view(), "");
}

TEST(Interner, LongAndBinaryNamesKeepEveryByte) {
  const std::string long_text(10000, 'q');
  EXPECT_EQ(intern(long_text).view(), long_text);
  const std::string binary("a\0b", 3);
  EXPECT_EQ(intern(binary).view(), binary);
  // The embedded NUL counts as a byte: the three-byte text differs from the one-byte "a", so the
  // stored text is not cut at the first zero.
  EXPECT_NE(intern(binary), intern("a"));
}

TEST(Interner, ManyNamesStayDistinctAndStable) {
  std::vector<Name> names;
  for (int i = 0; i < 5000; ++i) names.push_back(intern("signal_" + std::to_string(i)));
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(names[i].view(), "signal_" + std::to_string(i));
    // Re-interning after all 5000 names returns the first address, so storage handed out earlier
    // neither moves nor changes as the table grows.
    EXPECT_EQ(intern("signal_" + std::to_string(i)).data(), names[i].data());
  }
}

TEST(Interner, OrderIsByContent) {
  EXPECT_LT(intern("a"), intern("b"));
  EXPECT_LT(intern("a"), intern("ab"));
  EXPECT_EQ(output_name(), intern("output"));
}

TEST(NameHash, SeedsDifferPerMap) {
  const NameHash a, b;
  // Two hashers built the same way draw different seeds, yet a Name and a string_view with the
  // same text hash alike under one hasher.
  EXPECT_NE(a.seed, b.seed);
  EXPECT_EQ(a(intern("x")), a(std::string_view("x")));  // transparent lookups agree
}

}  // namespace
}  // namespace korvo
