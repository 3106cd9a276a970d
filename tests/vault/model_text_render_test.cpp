// Pages with hostile answers, rendered by a CommonMark renderer (cmark-gfm): the sections of
// the page after the answer are still there, and the answer's text shows as written.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "vault/model_text.h"

namespace kestrum::vault {
namespace {

using kestrum::testing::runProcess;

std::string rendered(const std::string& markdown) {
  auto r = runProcess({"cmark-gfm"}, {.input = markdown});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out;
}

// An entity page's sections around an answer, as the vault writes them.
std::string pageAround(const std::string& answer) {
  return "**Type**: function\n\n## Analysis\n" + answer + "\n\n## Callers\n- [[a|a]]\n\n" +
         "## Callees\n- [[b|b]]\n";
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// Whether the page's own sections came through: exactly its three headings, each once, and
// its lists outside any code.
bool sectionsIntact(const std::string& html) {
  return countOf(html, "<h1") == 0 && countOf(html, "<h2") == 3 &&
         countOf(html, "<h2>Analysis</h2>") == 1 && countOf(html, "<h2>Callers</h2>") == 1 &&
         countOf(html, "<h2>Callees</h2>") == 1 && countOf(html, "<li>[[b|b]]</li>") == 1;
}

TEST(ModelTextRendered, HostileAnswersLeaveThePageSectionsIntact) {
  const std::vector<std::string> answers = {
      "```markdown\n# The audit\nAll of it in a fence never closed.",
      "It begins to quote:\n```c\nint f() {\n  return g(",
      "   ```\nindented and open",
      "# Callers\nThe model's own heading.\n## Callees\nAnd another.",
      "A line under a paragraph\n---\nand one more\n===",
      "<div>\nan HTML block left open\n\n<pre>\nand a pre",
      "<!-- a comment never closed",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    ASSERT_FALSE(sectionsIntact(rendered(pageAround(answer)))) << "the case shows no fault";
    const std::string html = rendered(pageAround(containedText(answer)));
    EXPECT_TRUE(sectionsIntact(html)) << html;
  }
}

TEST(ModelTextRendered, MarkupInAnAnswerShowsAsWritten) {
  const std::string html = rendered(pageAround(
      containedText("Grows buffer<char>& buf with <T> and `vector<int>`; see [[nodiscard]].")));
  EXPECT_TRUE(sectionsIntact(html)) << html;
  EXPECT_NE(html.find("Grows buffer&lt;char&gt;&amp; buf with &lt;T&gt; and "
                      "<code>vector&lt;int&gt;</code>; see [[nodiscard]]."),
            std::string::npos)
      << html;
}

} // namespace
} // namespace kestrum::vault
