// A model's answer placed on a page keeps to its place: what it opens is closed, what it
// writes as markup of ours shows as text.
#include "vault/model_text.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrum::vault {
namespace {

// One row of the table: name only labels a failing row in the message, answer is the raw model
// text and contained is the exact string containedText must return for it.
struct Case {
  const char* name;
  std::string answer;
  std::string contained;
};

// Each row pins one rule by an exact string, so any change in spacing or escaping shows up here.
// For instance, a fence left open gets a matching closing fence on its own line, and "# Title"
// moves two levels down to "### Title" while "######" stays at six.
TEST(ModelText, WhatAnAnswerOpensIsClosedAndWhatWouldBeMarkupShowsAsText) {
  // Rows whose answer equals their expected text (comparisons, a rule after a blank line, escapes
  // already made, plain prose) check that containedText leaves such input untouched instead of
  // escaping more than it needs to.
  const Case cases[] = {
      {"a fence cut off", "Parses it.\n```c\nint f() {", "Parses it.\n```c\nint f() {\n```"},
      {"a whole answer in a fence", "```markdown\n# Title\nText",
       "```markdown\n# Title\nText\n```"},
      {"a closed fence is kept", "```\n<b> [[x]]\n```\nafter <b>",
       "```\n<b> [[x]]\n```\nafter \\<b>"},
      {"a longer fence is closed by one as long", "````\n```\nin\n````\n#tag",
       "````\n```\nin\n````\n\\#tag"},
      {"a tilde fence", "~~~\n```\n", "~~~\n```\n~~~"},
      {"an indented fence is moved to the line's start", "- item\n    ```\n    code",
       "- item\n```\n    code\n```"},
      {"template arguments", "Grows buffer<char>& buf; `buffer<char>` stays",
       "Grows buffer\\<char>& buf; `buffer<char>` stays"},
      {"closing tags and comments", "</div> <!-- x --> <?php", "\\</div> \\<!-- x --> \\<?php"},
      {"comparisons stay", "a < b, x<-y, i <3", "a < b, x<-y, i <3"},
      {"wiki links and embeds", "Marked [[nodiscard]]; ![[page]]",
       "Marked \\[\\[nodiscard]]; !\\[\\[page]]"},
      {"tags", "#include <stdio.h> and #TODO, not C# or # alone",
       "\\#include \\<stdio.h> and \\#TODO, not C# or # alone"},
      {"hidden comments", "50%% done %%", "50\\%\\% done \\%\\%"},
      {"headings go below ours", "# Title\n## Callers\n### Deep\n###### Deepest",
       "### Title\n#### Callers\n##### Deep\n###### Deepest"},
      {"heading text is escaped too", "## Uses <T>", "#### Uses \\<T>"},
      {"an underline making a heading", "Summary\n---\nMore\n===", "Summary\n\n---\nMore\n\n==="},
      {"a rule after a blank line stays", "Text\n\n---", "Text\n\n---"},
      {"escapes already made are kept", "\\<b> \\# \\[\\[", "\\<b> \\# \\[\\["},
      {"inline code of two backquotes", "``a ` <b>`` <b>", "``a ` <b>`` \\<b>"},
      {"an unclosed backquote is text", "a ``b` <c>", "a ``b` \\<c>"},
      {"control characters", "a\x1b[31mb\r\nc", "a[31mb\nc"},
      {"plain prose is unchanged", "It sorts the list.\n\nThen it returns.",
       "It sorts the list.\n\nThen it returns."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(containedText(c.answer), c.contained) << c.name;
  }
}

} // namespace
} // namespace kestrum::vault
