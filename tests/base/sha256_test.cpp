#include "base/sha256.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace kestrum::base {
namespace {

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Agrees with the system's sha256sum on a larger, binary input.
TEST(Sha256Hex, MatchesSha256sum) {
  std::string data;
  for (int i = 0; i < 100000; ++i)
    data += static_cast<char>(i * 7 % 256);
  testing::ProcessOptions opts;
  opts.input = data;
  const testing::ProcessResult r = testing::runProcess({"sha256sum"}, opts);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(sha256Hex(data), r.out.substr(0, 64));
}

} // namespace
} // namespace kestrum::base
