// Summaries made in parts: the parts of one level are asked side by side, and what they sent
// and got is handed on in part order, whatever order the answers came back in.
#include "pipeline/summary_parts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "phase_fixture.h"
#include "support/fake_model.h"

namespace kestrum::pipeline {
namespace {

using kestrum::testing::FakeModel;
using kestrum::testing::modelAnswer;
using phasetest::PhaseHarness;

// Sections of about 1 KB each, labelled "s0", "s1", ...
std::vector<Section> sectionsOf(size_t count) {
  std::vector<Section> out;
  for (size_t i = 0; i < count; ++i)
    out.push_back(Section{fmt::format("s{}", i), std::string(1000, 'a' + static_cast<char>(i))});
  return out;
}

// Each section on a line of its own, after the notes; over the budget it is an error, so every
// prompt that goes out is one the budget allows.
RenderSections plainRender() {
  return [](const std::vector<Section>& sections, bool, const std::vector<std::string>& notes,
            size_t budget) -> Result<llm::FittedPrompt> {
    llm::FittedPrompt p;
    for (const auto& n : notes)
      p.text += "note: " + n + "\n";
    for (const auto& s : sections)
      p.text += s.label + ": " + s.text + "\n";
    if (budget > 0 && p.text.size() > budget) return Error("over budget");
    return p;
  };
}

// Holds each part's answer until `width` parts are in flight at once (or a minute passes, so
// that one-at-a-time asking fails the test instead of hanging it), and answers the later parts
// first: part answers come back out of order.
struct SideBySide {
  explicit SideBySide(int width) : width(width) {}
  const int width;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int answered = 0; // parts other than the first that have answered

  FakeModel::Answer answer() {
    return [this](const llm::ChatPrompt& p) {
      const std::string user(p.user);
      const size_t at = user.find("note: part ");
      if (at == std::string::npos) return modelAnswer("the whole");
      const int part = std::stoi(user.substr(at + 11));
      std::unique_lock<std::mutex> lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= width; });
      // The first part answers only once the others in flight with it have: it comes back last.
      if (part == 1) {
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered >= width - 1; });
      } else {
        ++answered;
        cv.notify_all();
      }
      return modelAnswer(fmt::format("answer of part {}", part));
    };
  }
};

TEST(SummaryParts, ThePartsOfALevelAreAskedSideBySideAndRecordedInOrder) {
  PhaseHarness h({}, /*parallel=*/4);
  SideBySide parts(4);
  auto model = h.useModel(parts.answer());
  // Room for two or three sections per prompt: the ten sections go in four parts or more.
  h.d->context->setContextTokens(1500);
  const size_t budget = promptBudget(*h.d, "system");
  ASSERT_GT(budget, 2100u); // two sections fit together
  ASSERT_LT(budget, 4000u); // four do not

  std::vector<std::string> sent;
  std::vector<std::string> partAnswers;
  auto asked = askInParts(
      *h.d, *model, "folder f", "system", sectionsOf(10), plainRender(),
      [&](const std::string& prompt) { sent.push_back(prompt); },
      [&](const FittedAnswer& a) { partAnswers.push_back(a.reply.Text); });
  ASSERT_TRUE(asked.ok()) << asked.error().message();
  EXPECT_EQ(asked->reply.Text, "the whole");
  EXPECT_GE(model->maxInFlight(), 4);

  ASSERT_GE(partAnswers.size(), 4u);
  ASSERT_EQ(sent.size(), partAnswers.size() + 1);
  for (size_t i = 0; i < partAnswers.size(); ++i) {
    EXPECT_EQ(partAnswers[i], fmt::format("answer of part {}", i + 1));
    EXPECT_NE(sent[i].find(fmt::format("note: part {} of {}", i + 1, partAnswers.size())),
              std::string::npos)
        << sent[i];
  }
  // The final prompt lists the parts' answers in part order.
  const std::string& last = sent.back();
  size_t previous = 0;
  for (size_t i = 0; i < partAnswers.size(); ++i) {
    const size_t at = last.find(
        fmt::format("part {} of {}: answer of part {}\n", i + 1, partAnswers.size(), i + 1));
    ASSERT_NE(at, std::string::npos) << last;
    EXPECT_GT(at, previous);
    previous = at;
  }
}

// A failed part fails the whole; the parts before it are handed on, none after it.
TEST(SummaryParts, AFailedPartFailsTheWholeAndLaterPartsAreNotRecorded) {
  PhaseHarness h({}, /*parallel=*/4);
  auto model = h.useModel([](const llm::ChatPrompt& p) -> Result<llm::QueryResult> {
    if (std::string(p.user).find("note: part 2 of") != std::string::npos)
      return Error("status 500: broken");
    return modelAnswer("fine");
  });
  h.d->context->setContextTokens(1500);
  std::vector<std::string> sent;
  size_t answers = 0;
  auto asked = askInParts(
      *h.d, *model, "folder f", "system", sectionsOf(10), plainRender(),
      [&](const std::string& prompt) { sent.push_back(prompt); },
      [&](const FittedAnswer&) { ++answers; });
  ASSERT_FALSE(asked.ok());
  EXPECT_NE(asked.error().message().find("broken"), std::string::npos) << asked.error().message();
  EXPECT_EQ(answers, 1u);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("note: part 1 of"), std::string::npos);
  EXPECT_NE(sent[1].find("note: part 2 of"), std::string::npos);
}

} // namespace
} // namespace kestrum::pipeline
