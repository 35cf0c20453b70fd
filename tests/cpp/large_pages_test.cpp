/*
 * Checks that prefer_large_pages changes no byte of a zero-initialized vector, whatever the start
 * offset and length. Bytes written before the call keep their pattern, the rest stays zero, and
 * the whole buffer still stores and returns new writes. The cases are empty, small at offset 7,
 * one byte below the threshold, exactly at it, a large odd length at offset 4093, and a large
 * range with more than 5 MiB already written.
 */
#include "korvo/large_pages.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvo {
namespace {

struct Case {
  const char* name;
  std::size_t bytes;
  // Where the advised range starts in the buffer: any byte, not only a page boundary.
  std::size_t offset;
  // Written before the advice: the part already written keeps its bytes, the rest fills later.
  std::size_t written_before;
};

class LargePagesTest : public testing::TestWithParam<Case> {};

// Gives each position its own value, so a byte moved or lost by the advice shows as a mismatch.
// Only its determinism matters here.
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 12)); }

TEST_P(LargePagesTest, LeavesTheBufferAsItWas) {
  const Case& c = GetParam();
  // The extra byte past the advised range shows that nothing beyond it changes either.
  std::vector<std::uint8_t> buffer(c.offset + c.bytes + 1);
  for (std::size_t i = 0; i < c.written_before; ++i) buffer[i] = pattern(i);
  prefer_large_pages(buffer.data() + c.offset, c.bytes);
  for (std::size_t i = 0; i < c.written_before; ++i) ASSERT_EQ(buffer[i], pattern(i)) << i;
  // Bytes not yet written must still read zero, so the advice may not fill fresh pages with other
  // data.
  for (std::size_t i = c.written_before; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << i;
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = pattern(i);
  for (std::size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], pattern(i)) << i;
  EXPECT_EQ(buffer.size(), c.offset + c.bytes + 1);
}

constexpr std::size_t MiB = std::size_t{1} << 20;

// The lambda names each instance after its Case, so every name must be unique and a valid test
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Buffers, LargePagesTest,
    testing::Values(Case{"empty", 0, 0, 0}, Case{"small", 4096, 7, 100},
                    Case{"just_below_the_threshold", large_page_buffer_bytes - 1, 0, 0},
                    Case{"at_the_threshold", large_page_buffer_bytes, 0, 0},
                    Case{"large_at_an_odd_byte", 3 * large_page_buffer_bytes + 5, 4093, 0},
                    Case{"large_half_written", 2 * large_page_buffer_bytes, 1, 5 * MiB + 3}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvo
