#include "base/spill_file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kestrum::base {
namespace {

TEST(SpillFile, TasksAppendingAtOnceEachReadBackTheirOwnText) {
  testing::ScopedTempDir dir;
  auto opened = SpillFile::open(dir.path().string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const std::shared_ptr<SpillFile> spill = *opened;
  constexpr int kTasks = 4;
  constexpr int kTexts = 200;
  std::vector<std::vector<std::pair<uint64_t, std::string>>> written(kTasks);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kTexts; ++i) {
        std::string text(size_t(100 + (i * 37 + t * 11) % 900), char('a' + t));
        text += std::to_string(i);
        auto at = spill->append(text);
        if (at.ok()) written[t].emplace_back(*at, std::move(text));
      }
    });
  }
  for (auto& t : tasks)
    t.join();
  uint64_t total = 0;
  for (const auto& list : written) {
    ASSERT_EQ(list.size(), size_t(kTexts));
    for (const auto& [at, text] : list) {
      auto back = spill->read(at, text.size());
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, text);
      total += text.size();
    }
  }
  EXPECT_EQ(spill->size(), total);
}

} // namespace
} // namespace kestrum::base
