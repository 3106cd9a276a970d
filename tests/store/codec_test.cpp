// The store's gob mapping on its own: what survives a save and load, the time form, and
// what cannot be encoded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "gob/encoder.h"
#include "store/store_codec.h"
#include "store/stream_save.h"
#include "store/time_binary.h"
#include "store_dump.h"
#include "support/temp_dir.h"

namespace kestrum::store {
namespace {

// Encodes with a fresh encoder and decodes the result. A failure on either side is recorded as a
// test failure and yields a default store. Callers then fail on their own comparisons instead of
// dereferencing an error.
records::ProjectStore roundTrip(const records::ProjectStore& s) {
  gob::Encoder enc;
  auto stream = encodeStore(s, enc);
  EXPECT_TRUE(stream.ok()) << stream.error().message();
  auto back = decodeStore(stream.ok() ? *stream : std::string_view());
  EXPECT_TRUE(back.ok()) << back.error().message();
  return back.ok() ? std::move(back).value() : records::ProjectStore{};
}

TEST(StoreCodec, NewStoreComesBackWithTablesPresentAndExactTime) {
  records::ProjectStore s = records::NewProjectStore("/p");
  // A non-zero sub-second part shows the time comes back to the nanosecond, not just the second.
  s.LastUpdated.nanos = 123456789;
  records::ProjectStore back = roundTrip(s);
  EXPECT_TRUE(back.Entities && back.Entities->empty());
  EXPECT_TRUE(back.EntityIndex && back.EntityIndex->empty());
  EXPECT_TRUE(back.FileSummaries && back.FileSummaries->empty());
  EXPECT_TRUE(back.FolderSummaries && back.FolderSummaries->empty());
  EXPECT_TRUE(back.FileAmbient && back.FileAmbient->empty());
  EXPECT_TRUE(back.LintIssues && back.LintIssues->empty());
  EXPECT_TRUE(back.Dependencies.empty());
  // The new store carries no analysis values, so decoding must not invent any.
  EXPECT_EQ(back.Analysis, records::AnalysisReport{});
  EXPECT_EQ(back.LastUpdated, s.LastUpdated);
  EXPECT_EQ(back.ProjectRoot, "/p");
}

TEST(StoreCodec, AbsentTablesStayAbsent) {
  // Unlike NewProjectStore, a default store has every table pointer null, and the round trip must
  // keep them null rather than allocating empty tables.
  records::ProjectStore s;
  s.Analysis.LanguageBreakdown.emplace(); // present and empty
  records::ProjectStore back = roundTrip(s);
  EXPECT_FALSE(back.Entities || back.EntityIndex || back.FileSummaries || back.FolderSummaries ||
               back.FileAmbient || back.LintIssues);
  ASSERT_TRUE(back.Analysis.LanguageBreakdown.has_value());
  EXPECT_TRUE(back.Analysis.LanguageBreakdown->empty());
}

TEST(StoreCodec, OptionalValuesAfterReload) {
  records::ProjectStore s = records::NewProjectStore("r");
  auto e = std::make_shared<records::EntityData>();
  // A present but empty optional text comes back absent. GetSummary still answers the same because
  // it already skips an empty refined summary.
  e->RefinedSummary = "";
  e->Phase1Summary = "x";
  e->ModelName = "m";
  e->Performance = records::PerformanceMetrics{}; // all zero, still present
  e->Interactions = {records::Interaction{}};     // zero element, still carried
  e->Callees = {""};
  (*s.Entities)[5] = e;
  auto before = e->GetSummary();
  records::ProjectStore back = roundTrip(s);
  // at() throws if key 5 was lost, so a missing entity fails the test loudly.
  const records::EntityData& got = *back.Entities->at(5);
  EXPECT_FALSE(got.RefinedSummary.has_value());
  EXPECT_EQ(got.Phase1Summary, "x");
  EXPECT_EQ(got.ModelName, "m");
  EXPECT_TRUE(got.Performance.has_value());
  EXPECT_EQ(got.Interactions.size(), 1u);
  EXPECT_EQ(got.Callees, std::vector<std::string>{""});
  EXPECT_EQ(got.GetSummary(), before);
}

TEST(StoreCodec, EverythingElseSurvivesUnchanged) {
  records::ProjectStore s = records::NewProjectStore("r");
  auto e = std::make_shared<records::EntityData>();
  // Extreme values: a negative ID and a SimHash with every bit set.
  e->ID = -1;
  e->SimHash = ~0ull;
  e->Metadata = {1, 2, 3, 4, 5, "f", "c"};
  e->Phase1Warnings = {{"a", "b", "c", -9}, {}};
  records::Interaction x;
  x.Timestamp = base::Time{-62135596800, 1, -(8 * 3600 + 45), false}; // negative seconds part
  x.Performance = records::PerformanceMetrics{-1.5, 2, 3, 4};
  e->Interactions = {x};
  (*s.Entities)[-1] = e;
  (*s.LintIssues)["f"] = {};
  s.Dependencies = {{}, {1, 2, 3, 4, 5, "x", 6}};
  // Compares through the canonical dump rather than field by field, so every field and table entry
  // set above is covered by one check.
  std::string expected = testing::dumpStore(s);
  EXPECT_EQ(testing::dumpStore(roundTrip(s)), expected);
}

TEST(StoreCodec, NullTableEntryCannotBeEncoded) {
  records::ProjectStore s = records::NewProjectStore("r");
  (*s.FolderSummaries)["pkg"] = nullptr;
  gob::Encoder enc;
  auto stream = encodeStore(s, enc);
  ASSERT_FALSE(stream.ok());
  // A null shared pointer cannot be written, and the error names the table that held it.
  EXPECT_EQ(stream.error().message(), "gob: nil element in table FolderSummaries");
}

TEST(StoreCodec, GarbageIsAnErrorNotACrash) {
  gob::Encoder enc;
  std::string good(*encodeStore(records::NewProjectStore("root"), enc));
  // Every proper prefix of a valid stream, the empty one included, must be refused.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(decodeStore(std::string_view(good).substr(0, cut)).ok()) << cut;
  }
  std::string flipped = good;
  for (size_t i = 0; i < flipped.size(); ++i) {
    // One byte at a time is XORed with 0x5a and restored after the attempt, so each trial differs
    // from the valid stream in exactly one byte.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    (void)decodeStore(flipped); // may fail or not; must not crash or hang
    flipped[i] = good[i];
  }
}

// Byte values as Go's time.Time.MarshalBinary gives them.
// A store whose encoding spans many of the save's 1 MiB buffers, with texts that end exactly
// at, just under and far beyond a buffer's size and half of it.
records::ProjectStore streamedStore() {
  records::ProjectStore s = records::NewProjectStore("streamed");
  // With the 1 MiB buffer, 1 << 19 is half of it and 1 << 20 the whole. (3 << 20) + 7 spans more
  // than three buffers.
  const size_t sizes[] = {
      0, 1, (1 << 19) - 1, 1 << 19, (1 << 19) + 1, (1 << 20) - 3, 1 << 20, (3 << 20) + 7};
  int64_t id = 0;
  for (size_t size : sizes) {
    auto e = std::make_shared<records::EntityData>();
    e->ID = ++id;
    // Each body uses a different letter ('a' + id), so misplaced bytes between entities show up in
    // the comparison.
    e->Body = std::string(size, static_cast<char>('a' + id));
    e->Interactions = {records::Interaction{"1", "prompt", std::string(size / 3, 'r'), "", {}, {}}};
    (*s.Entities)[id] = e;
  }
  // 20000 small entries of 97 bytes each, about 1.9 MB in all, put buffer boundaries at arbitrary
  // points inside many short records.
  for (int i = 0; i < 20000; ++i)
    (*s.FileAmbient)["f" + std::to_string(i)] = std::string(97, 'x');
  return s;
}

// Streams `s` into a fresh file and returns the file's bytes, or the error's message.
std::string streamed(const records::ProjectStore& s, int openFlags = O_RDWR) {
  ::kestrum::testing::ScopedTempDir dir;
  // Creates the file empty and then opens it with the caller's flags. O_RDONLY makes every write
  // fail.
  const std::string path = dir.write("s.bin", "");
  const int fd = ::open(path.c_str(), openFlags | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  Status st = streamStore(s, fd, path);
  ::close(fd);
  // The error is returned as text with an "error: " prefix, so a test compares one string for both
  // outcomes.
  if (!st.ok()) return "error: " + st.error().message();
  return ::kestrum::testing::readFile(path);
}

TEST(StreamStore, WritesExactlyTheBytesOfTheWholeEncoding) {
  // Three shapes: a fresh store, a default store with null tables, and the multi-buffer store.
  const records::ProjectStore cases[] = {records::NewProjectStore("r"), records::ProjectStore{},
                                         streamedStore()};
  for (const records::ProjectStore& s : cases) {
    SCOPED_TRACE(s.ProjectRoot);
    gob::Encoder enc;
    auto whole = encodeStore(s, enc);
    ASSERT_TRUE(whole.ok());
    const std::string got = streamed(s);
    // Sizes are compared first, and the bytes with EXPECT_TRUE, so a mismatch does not print
    // megabytes of data.
    ASSERT_EQ(got.size(), whole->size());
    EXPECT_TRUE(got == *whole) << "the streamed bytes differ";
  }
}

TEST(StreamStore, AnEncodingErrorWritesNothingAndAWriteErrorIsReported) {
  records::ProjectStore bad = streamedStore();
  (*bad.Entities)[99] = nullptr;
  EXPECT_EQ(streamed(bad), "error: gob: nil element in table Entities");
  const std::string readOnly = streamed(streamedStore(), O_RDONLY);
  // rfind(..., 0) == 0 tests for a prefix: the failure must come from a write.
  EXPECT_EQ(readOnly.rfind("error: write ", 0), 0u) << readOnly;
  EXPECT_NE(readOnly.find(": bad file descriptor"), std::string::npos) << readOnly;
}

TEST(TimeBinary, MatchesGoForm) {
  struct Case {
    base::Time t;
    // Only the bytes from index 13 on differ between cases, because every case shares the same
    // seconds and nanoseconds.
    std::string tail; // bytes 13 onwards
  };
  const Case cases[] = {
      {{63000000000, 6, 0, true}, std::string("\xff\xff", 2)},
      {{63000000000, 6, 0, false}, std::string("\x00\x00", 2)},
      {{63000000000, 6, 3600, false}, std::string("\x00\x3c", 2)},
      {{63000000000, 6, 18030, false}, std::string("\x01\x2c\x1e", 3)},
      {{63000000000, 6, -18030, false}, std::string("\xfe\xd4\xe2", 3)},
  };
  for (const Case& c : cases) {
    auto b = marshalTime(c.t);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->substr(13), c.tail);
    // The leading byte is 2 exactly for the cases with a three-byte tail, and 1 for the rest.
    EXPECT_EQ((*b)[0], c.tail.size() == 3 ? 2 : 1);
    EXPECT_EQ(b->substr(1, 12),
              std::string("\x00\x00\x00\x0e\xab\x17\xb6\x00\x00\x00\x00\x06", 12));
    // Decoding must give back the whole Time, the utc flag included.
    auto back = unmarshalTime(*b);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.t);
  }
}

TEST(TimeBinary, RejectsWhatItCannotCarryOrRead) {
  EXPECT_FALSE(marshalTime({0, 0, -75, false}).ok()); // truncates to -1 minute, i.e. UTC
  // 32768 minutes lies outside the range the offset field can carry, so encoding is refused.
  EXPECT_FALSE(marshalTime({0, 0, 32768 * 60, false}).ok());
  EXPECT_EQ(unmarshalTime("").error().message(), "Time.UnmarshalBinary: no data");
  // Fifteen bytes led by 3 are refused for the leading byte before any length check.
  EXPECT_EQ(unmarshalTime(std::string(15, '\x03')).error().message(),
            "Time.UnmarshalBinary: unsupported version");
  // Sixteen bytes are one more than the fifteen of the form built below, so a leading 1 with this
  // length is refused.
  EXPECT_EQ(unmarshalTime(std::string(16, '\x01')).error().message(),
            "Time.UnmarshalBinary: invalid length");
  // Fifteen bytes with a leading 1 pass both the version check and the length check, so the
  // refusal must come from the contents.
  std::string badNanos =
      std::string("\x01", 1) + std::string(8, '\0') + "\x3b\x9a\xca\x00" + "\xff\xff";
  EXPECT_FALSE(unmarshalTime(badNanos).ok());
}

} // namespace
} // namespace kestrum::store
