// The language table: each file's language by extension, what the scan admits, the names
// prompts use, and what every entry must hold for the rest of the system to rely on it.
#include "analysis/languages/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "analysis/file_filter.h"

namespace kestrum::analysis {
namespace {

TEST(Languages, ExtensionsDecideTheLanguageCaseSensitively) {
  struct Case {
    std::string path;
    std::string id; // empty: no language
    bool scanned;
  };
  const Case cases[] = {
      {"a/b.go", "go", true},  {"x.c", "c", true},         {"inc/x.h", "cpp", true},
      {"k.cu", "cpp", true},   {"k.hip", "cpp", false},    {"tool.py", "python", true},
      {"Main.GO", "", true},   {"X.PY", "", true},         {"a.pyc", "", false},
      {"Makefile", "", false}, {"dir.py/file", "", false}, {"a.test.go", "go", true},
  };
  for (const Case& c : cases) {
    const Language* language = languageOfPath(c.path);
    EXPECT_EQ(language == nullptr ? "" : std::string(language->id), c.id) << c.path;
    EXPECT_EQ(isSupported(c.path), c.scanned) << c.path;
  }
}

TEST(Languages, PromptsNameTheParsedLanguageElseTheExtensions) {
  EXPECT_EQ(fileLanguageName("go", "a.go"), "Go");
  EXPECT_EQ(fileLanguageName("cpp", "inc/a.h"), "C++");
  EXPECT_EQ(fileLanguageName("", "tool.py"), "Python");
  EXPECT_EQ(fileLanguageName("", "x.c"), "C");
  EXPECT_EQ(fileLanguageName("", "notes.txt"), "unknown");
}

TEST(Languages, EveryEntryIsCompleteAndLoadsInTheRuntime) {
  std::set<std::string_view> ids, extensions;
  for (const Language* language : allLanguages()) {
    SCOPED_TRACE(std::string(language->id));
    EXPECT_TRUE(ids.insert(language->id).second);
    EXPECT_EQ(languageNamed(language->id), language);
    EXPECT_FALSE(language->displayName.empty());
    EXPECT_FALSE(language->entityTypes.empty());
    ASSERT_NE(language->walk, nullptr);
    ASSERT_NE(language->signature, nullptr);
    ASSERT_NE(language->grammar, nullptr);
    for (const Extension& e : language->extensions) {
      EXPECT_TRUE(extensions.insert(e.text).second) << e.text << " claimed twice";
      EXPECT_EQ(languageOfPath("f" + std::string(e.text)), language);
    }
    // A grammar the runtime refuses would leave every file of the language unparsed.
    TSParser* parser = ts_parser_new();
    EXPECT_TRUE(ts_parser_set_language(parser, language->grammar()));
    ts_parser_delete(parser);
  }
  EXPECT_EQ(languageNamed("py"), nullptr);
}

} // namespace
} // namespace kestrum::analysis
