#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "base/log_format.h"

namespace kestrum::base {
namespace {

TEST(LogFormat, TextTimeTruncatesToMillisAndWritesOffset) {
  EXPECT_EQ(logTextTime(2026, 1, 2, 3, 4, 5, 123999999, 0), "2026-01-02T03:04:05.123Z");
  EXPECT_EQ(logTextTime(2026, 12, 31, 23, 59, 59, 999999, 3600), "2026-12-31T23:59:59.000+01:00");
  EXPECT_EQ(logTextTime(1999, 7, 8, 9, 10, 11, 500000000, -(5 * 3600 + 30 * 60)),
            "1999-07-08T09:10:11.500-05:30");
  // Seconds of an offset are dropped, not rounded.
  EXPECT_EQ(logTextTime(1900, 1, 1, 0, 0, 0, 0, 19800 + 59), "1900-01-01T00:00:00.000+05:30");
  EXPECT_EQ(logTextTime(1900, 1, 1, 0, 0, 0, 0, -30), "1900-01-01T00:00:00.000+00:00");
  EXPECT_EQ(logPlainTime(2006, 1, 2, 15, 4, 5), "2006/01/02 15:04:05");
}

TEST(LogFormat, QuotesOnlyWhatWouldBreakTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"re("")re"},
      {"plain", "plain"},
      {"a b", R"re("a b")re"},
      {"k=v", R"re("k=v")re"},
      {"say \"hi\"", R"re("say \"hi\"")re"},
      {"C:\\dir", "C:\\dir"}, // a backslash alone stays raw
      {"tab\there", R"re("tab\there")re"},
      {"line\n", R"re("line\n")re"},
      {"\x7f", "\x7f"}, // DEL passes, as in Go's text handler
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"no\xc2\xa0"
       "break",
       R"re("no\u00a0break")re"},
      {"\xe3\x80\x80", R"re("\u3000")re"}, // ideographic space
      {"bad\xff", R"re("bad\xff")re"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""}, // U+FFFD is quoted, written raw inside
      {"[a b]", R"re("[a b]")re"},
      {"[]", "[]"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(logText(in), want) << in;
}

TEST(LogValue, RendersValuesAsGoDoes) {
  EXPECT_EQ(LogValue(std::chrono::milliseconds(250)).text(), "250ms");
  EXPECT_EQ(LogValue(std::chrono::nanoseconds(83456789012)).text(), "1m23.456789012s");
  EXPECT_EQ(LogValue(Error::wrap("scan failed", Error("boom"))).text(), "scan failed: boom");
  EXPECT_EQ(LogValue(std::vector<std::string>{"a", "b c"}).text(), "[a b c]");
  EXPECT_EQ(LogValue(std::vector<std::string>{}).text(), "[]");
  EXPECT_EQ(LogValue(1e6).text(), "1e+06");
  EXPECT_EQ(LogValue(int64_t{-7}).text(), "-7");
  EXPECT_EQ(LogValue(false).text(), "false");
}

// A temporary file the logger writes to, read back whole.
class LogFile {
public:
  LogFile() : f_(std::tmpfile()) {}
  ~LogFile() {
    installPlainLogger(stderr);
    std::fclose(f_);
  }
  std::FILE* file() { return f_; }
  std::vector<std::string> lines() {
    std::fflush(f_);
    std::rewind(f_);
    std::vector<std::string> out;
    std::string cur;
    for (int c; (c = std::fgetc(f_)) != EOF;) {
      if (c == '\n') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(c);
      }
    }
    EXPECT_TRUE(cur.empty()) << "unterminated line: " << cur;
    return out;
  }

private:
  std::FILE* f_;
};

// Sets TZ for the test and restores it.
class ScopedTz {
public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  std::optional<std::string> old_;
};

TEST(TextLogger, WritesKeyValueLinesAtOrAboveMinimum) {
  ScopedTz tz("UTC0");
  LogFile log;
  installTextLogger(static_cast<int>(LogLevel::kInfo), log.file());
  logDebug("hidden", {{"k", 1}});
  logInfo("Starting analysis (LLM disabled)",
          {{"roots", std::vector<std::string>{".", "lib"}}, {"n", 3}, {"ok", true}});
  logWarn("Auto-detected LLM slots", {{"url", "http://h:8080/v1"}, {"slots", 4}});
  logError("Analysis failed", {{"error", Error::wrap("scan failed", Error("x = y"))}, {"", ""}});
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string ts = R"re(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )re";
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          ts +
          R"re(level=INFO msg="Starting analysis \(LLM disabled\)" roots="\[\. lib\]" n=3 ok=true)re")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(ts +
                 R"re(level=WARN msg="Auto-detected LLM slots" url=http://h:8080/v1 slots=4)re")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(ts + R"re(level=ERROR msg="Analysis failed" error="scan failed: x = y" ""="")re")))
      << lines[2];
}

TEST(TextLogger, TimeIsLocalWithOffset) {
  ScopedTz tz("IST-5:30");
  LogFile log;
  installTextLogger(static_cast<int>(LogLevel::kDebug), log.file());
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  logDebug("tick");
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  const std::string& line = lines[0];
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(
          R"re(time=(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})\+05:30 level=DEBUG msg=tick)re")))
      << line;
  tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  // The printed wall clock is UTC plus 5:30; undo it to get the instant in milliseconds.
  const int64_t ms = (static_cast<int64_t>(timegm(&t)) - 19800) * 1000 + std::stoi(m[7]);
  EXPECT_GE(ms, static_cast<int64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000);
  EXPECT_LE(ms, static_cast<int64_t>(after.tv_sec) * 1000 + after.tv_nsec / 1000000);
}

// Debug output is read by a person: each value of a debug record is cut at 64 KiB, between
// characters, with a note of what was left out. Records of other levels keep their values.
TEST(TextLogger, DebugValuesAreCappedWithANoteOfWhatWasLeftOut) {
  LogFile log;
  installTextLogger(static_cast<int>(LogLevel::kDebug), log.file());
  const std::string big(kDebugPrintBytes + 1000, 'a');
  logDebug("Files discovered", {{"list", big}, {"n", 1}});
  logDebug("Files discovered", {{"list", std::string(kDebugPrintBytes - 1, 'b') + "\u00e9cccc"}});
  logWarn("Reply text", {{"text", big}});
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  const auto endsWith = [](const std::string& line, const std::string& tail) {
    return line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(endsWith(lines[0], " list=\"" + std::string(kDebugPrintBytes, 'a') +
                                     "... (1000 more bytes not shown)\" n=1"));
  EXPECT_TRUE(endsWith(lines[1], " list=\"" + std::string(kDebugPrintBytes - 1, 'b') +
                                     "... (6 more bytes not shown)\""));
  EXPECT_TRUE(endsWith(lines[2], " text=" + big));
}

TEST(TextLogger, LevelNoneSuppressesEverything) {
  LogFile log;
  installTextLogger(kLogLevelNone, log.file());
  logError("Documentation failed", {{"error", "x"}});
  EXPECT_FALSE(logEnabled(LogLevel::kError));
  EXPECT_TRUE(log.lines().empty());
}

TEST(PlainLogger, WritesDefaultFormInfoAndAbove) {
  LogFile log;
  installPlainLogger(log.file());
  logDebug("dropped");
  logInfo("Using default store path", {{"path", "outputs/kestrum.bin"}, {"note", "two words"}});
  logError("failed to commit store", {{"error", "disk full"}});
  logPlainLine("Invalid store path: empty");
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string ts = R"re(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )re";
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(ts +
                 R"re(INFO Using default store path path=outputs/kestrum.bin note="two words")re")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(ts + R"re(ERROR failed to commit store error="disk full")re")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(ts + "Invalid store path: empty"))) << lines[2];
}

// A progress line on screen: every record first erases it and draws it again below itself,
// so no record is glued to the end of the progress text.
TEST(StatusLine, RecordsAreWrittenAboveIt) {
  LogFile log;
  installTextLogger(static_cast<int>(LogLevel::kInfo), log.file());
  logInfo("before");
  setStatusLine("Phase 1 [1/4]");
  setStatusLine("Phase 1 [2/4]");
  logWarn("during");
  endStatusLine(true);
  endStatusLine(true); // nothing shown: nothing written
  logInfo("after");
  setStatusLine("Phase 2 [0/1]");
  endStatusLine(false);
  logInfo("last");
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::string erase = "\r\033[K";
  EXPECT_EQ(lines[0].substr(0, 5), "time=") << lines[0];
  // The first status, erased for the second one, erased for the record.
  const std::string drawn = erase + "Phase 1 [1/4]" + erase + "Phase 1 [2/4]" + erase + "time=";
  EXPECT_EQ(lines[1].substr(0, drawn.size()), drawn) << lines[1];
  EXPECT_NE(lines[1].find("level=WARN msg=during"), std::string::npos) << lines[1];
  // Drawn again after the record; ended with a line break of its own.
  EXPECT_EQ(lines[2], "Phase 1 [2/4]");
  EXPECT_EQ(lines[3].substr(0, 5), "time=") << lines[3];
  // Erased, not ended: the next record starts on the cleared line.
  const std::string erased = erase + "Phase 2 [0/1]" + erase + "time=";
  EXPECT_EQ(lines[4].substr(0, erased.size()), erased) << lines[4];
}

TEST(TextLogger, ConcurrentRecordsStayWholeLines) {
  LogFile log;
  installTextLogger(static_cast<int>(LogLevel::kInfo), log.file());
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kRecords; ++i) {
        logInfo("record", {{"thread", t}, {"i", i}, {"payload", payload}});
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  const std::regex whole(
      R"re(time=\S+ level=INFO msg=record thread=(\d) i=(\d+) payload=p{300})re");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 120);
    const int t = std::stoi(m[1]);
    // Each thread's records appear complete and in its own order.
    EXPECT_EQ(std::stoi(m[2]), next[static_cast<size_t>(t)]++);
  }
}

} // namespace
} // namespace kestrum::base
