/*
 * Tests Text, which holds a string in memory or, from Text::kMinSpill bytes on, in a shared
 * SpillFile, and tests SpillFile itself. Texts copy and compare by content wherever they are held.
 * A null spill file or a failed write keeps the text in memory, and the spill file leaves nothing
 * in its directory once its last reference goes.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>

#include "support/temp_dir.h"

namespace kestrum::base {
namespace {

// Opens a spill file in the directory; on failure it records a non-fatal test failure and returns
// null, so callers must ASSERT on the result.
std::shared_ptr<SpillFile> spillIn(const testing::ScopedTempDir& dir) {
  auto spill = SpillFile::open(dir.path().string());
  EXPECT_TRUE(spill.ok()) << spill.error().message();
  return spill.ok() ? *spill : nullptr;
}

TEST(Text, LongTextsGoToTheSpillFileAndReadBackWhole) {
  testing::ScopedTempDir dir;
  const auto spill = spillIn(dir);
  ASSERT_NE(spill, nullptr);
  struct Case {
    std::string text;
    bool spilled;
  };
  // The cases straddle the threshold: kMinSpill - 1 bytes stay in memory and kMinSpill bytes
  // spill. The last case carries an embedded zero byte, kept by the explicit length of 15, to show
  // contents round-trip byte for byte.
  const Case cases[] = {
      {"", false},
      {"short", false},
      {std::string(Text::kMinSpill - 1, 'a'), false},
      {std::string(Text::kMinSpill, 'b'), true},
      {std::string("func f() {\n\0\xff\n}", 15) + std::string(4096, 'c'), true},
  };
  for (const Case& c : cases) {
    const Text t = Text::spill(c.text, spill);
    EXPECT_EQ(t.isSpilled(), c.spilled) << c.text.size();
    EXPECT_EQ(t.size(), c.text.size());
    EXPECT_EQ(t.str(), c.text);
    EXPECT_EQ(t, c.text);
    EXPECT_EQ(t, Text(c.text)) << "a spilled text equals the same text in memory";
    const Text copy = t;
    EXPECT_EQ(copy.str(), c.text);
  }
  // Only the two spilled texts were appended, kMinSpill + 15 + 4096 bytes in total, so copying and
  // comparing write nothing more.
  EXPECT_EQ(spill->size(), Text::kMinSpill + 15 + 4096);
}

TEST(Text, ComparesContentsWhereverTheyAreHeld) {
  testing::ScopedTempDir dir;
  const auto spill = spillIn(dir);
  const std::string a(300, 'a');
  std::string b = a;
  b[150] = 'b';
  EXPECT_NE(Text::spill(a, spill), Text::spill(b, spill));
  EXPECT_NE(Text::spill(a, spill), Text(b));
  EXPECT_NE(Text(a), Text::spill(b, spill));
  // A length difference alone also makes texts unequal: the 299-byte suffix differs from the
  // 300-byte text.
  EXPECT_NE(Text::spill(a, spill), a.substr(1));
  EXPECT_EQ(Text::spill(a, spill), Text::spill(a, spill));
  EXPECT_EQ(Text::spill("x", spill), "x");
}

TEST(Text, WithoutASpillFileTextsStayInMemory) {
  const std::string body(1000, 'x');
  const Text t = Text::spill(body, nullptr);
  EXPECT_FALSE(t.isSpilled());
  ASSERT_NE(t.inMemory(), nullptr);
  EXPECT_EQ(*t.inMemory(), body);
}

TEST(Text, AFailedSpillKeepsTheTextInMemory) {
  testing::ScopedTempDir dir;
  const auto spill = spillIn(dir);
  ASSERT_NE(spill, nullptr);
  ASSERT_TRUE(spill->append(std::string(4096, 'a')).ok());
  // Files of this process may not grow past 4 KiB now: the next write fails (EFBIG).
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that going over the limit makes the write fail instead of killing the
  // test process.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string body(1000, 'y');
  const Text t = Text::spill(body, spill);
  // An append past the limit must return an error whose message names the write and the spill
  // file's path.
  const auto direct = spill->append(body);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(t.isSpilled());
  EXPECT_EQ(t.str(), body);
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error().message().find("write " + dir.path().string() + "/spill file: "),
            std::string::npos)
      << direct.error().message();
}

TEST(SpillFileOnDisk, ADirectoryThatCannotHoldOneIsAnError) {
  testing::ScopedTempDir dir;
  const std::string missing = dir.file("missing");
  auto spill = SpillFile::open(missing);
  ASSERT_FALSE(spill.ok());
  EXPECT_EQ(spill.error().message(),
            "create " + missing + "/spill file: no such file or directory");
}

TEST(SpillFileOnDisk, LeavesNoFileBehind) {
  testing::ScopedTempDir dir;
  {
    const auto spill = spillIn(dir);
    ASSERT_NE(spill, nullptr);
    ASSERT_TRUE(spill->append(std::string(500, 'z')).ok());
  }
  // Dropping the last reference at the end of the block removed the spill file, so the directory
  // is empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace
} // namespace kestrum::base
