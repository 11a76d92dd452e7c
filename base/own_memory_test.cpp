#include "base/own_memory_testing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/bytes.hpp"

namespace base::testing {
namespace {

TEST(OwnMemoryTest, LiveAndFreedCopiesAreFoundAndWipedOnesAreNot) {
  const Needle needle("a secret of some forty bytes, 7f3e9a1c");
  EXPECT_EQ(copies_in_own_memory(needle), 0u);
  auto kept = std::make_unique<std::string>(needle.reveal());
  EXPECT_EQ(copies_in_own_memory(needle), 1u);
  const void* at = kept->data();
  base::secure_zero(*kept);
  EXPECT_EQ(own_bytes(at, 4), (std::vector<uint8_t>(4, 0)));
  EXPECT_EQ(copies_in_own_memory(needle), 0u);
  {
    std::string freed = needle.reveal();  // freed unwiped at the end of the scope
  }
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed blocks back from reuse; other allocators may hand this one to
  // the scan's own first allocation, which overwrites it.
  EXPECT_EQ(copies_in_own_memory(needle), 1u) << "a freed block keeps its bytes";
#endif
}

}  // namespace
}  // namespace base::testing
