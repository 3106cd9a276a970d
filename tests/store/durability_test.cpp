// The store file survives a process killed at any moment of Save: a child saves numbered
// stores of two different shapes into one path, over and over, and is killed with SIGKILL at
// random moments spread over a Save's duration. After every kill the file must load and be
// exactly the last store the child finished saving or the one it was writing; the temporary
// file a kill leaves behind is cleared as the program clears it when it takes the store.
// And a store file truncated while it loads makes the load fail, never the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "store/manager.h"
#include "support/temp_dir.h"

namespace kestrum::store {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Kills until one of the two is reached; the figures are printed.
constexpr int kKills = 300;
constexpr std::chrono::seconds kTimeBudget{90};
constexpr std::chrono::seconds kCalibrationBound{120};

// The kill moments are random. The seed is printed, and KESTRUM_DURABILITY_SEED replays it.
uint64_t killSeed() {
  uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("KESTRUM_DURABILITY_SEED")) seed = std::stoull(given);
  std::printf("kill timing seed: %llu (replay with KESTRUM_DURABILITY_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  return seed;
}

// Shape 0 and shape 1 differ in entity count and in every byte of content, so a file that
// mixed the two, or cut one short, could not pass for either. About 12 MB each, mostly in
// large bodies: big enough that a Save takes a while, cheap to decode and compare.
records::ProjectStore makeShape(int shape) {
  const int64_t count = shape == 0 ? 200 : 170;
  const size_t bodySize = shape == 0 ? 60000 : 70000;
  records::ProjectStore s = records::NewProjectStore("");
  for (int64_t id = 1; id <= count; ++id) {
    auto e = std::make_shared<records::EntityData>();
    e->ID = id;
    e->Name = fmt::format("S{}Entity{}", shape, id);
    e->EntityType = "function";
    const std::string unit = fmt::format("s{}e{};", shape, id);
    // Built in a plain string: growing the record's text by reassignment copied the whole
    // body for every unit, minutes of copying under the address sanitizer.
    std::string body;
    body.reserve(bodySize + unit.size());
    while (body.size() < bodySize)
      body += unit;
    e->BodyHash = base::sha256Hex(body);
    e->Body = std::move(body);
    e->Metadata.Filepath = fmt::format("pkg{}/file{}.go", id % 7, id % 31);
    e->Phase1Summary = std::string(600 + static_cast<size_t>(id % 50), shape == 0 ? 'p' : 'q');
    (*s.Entities)[id] = e;
    (*s.EntityIndex)[e->Name] = id;
  }
  return s;
}

std::string marker(int64_t seq) { return fmt::format("store-{:08}", seq); }

// What tells two stores apart cheaply: the marker, the entity count and a digest of the
// entities' content.
struct Fingerprint {
  std::string marker;
  size_t entities = 0;
  std::string digest;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Hashes what was read back, not the stored BodyHash, so a torn body cannot hide.
Fingerprint fingerprint(const records::ProjectStore& s) {
  Fingerprint f{s.ProjectRoot, s.Entities ? s.Entities->size() : 0, ""};
  std::string all;
  if (s.Entities) {
    for (const auto& [id, e] : *s.Entities) {
      all += fmt::format("{}|{}|{}|{}|{}|{}\n", id, e->Name, e->Metadata.Filepath, e->BodyHash,
                         base::sha256Hex(e->Body.str()),
                         base::sha256Hex(e->Phase1Summary.value_or("-")));
    }
  }
  f.digest = base::sha256Hex(all);
  return f;
}

std::string describe(const Fingerprint& f) {
  return fmt::format("{} with {} entities, digest {}", f.marker, f.entities, f.digest);
}

// Saves store seq, seq+1, ... (shape seq % 2) until killed, writing each finished number to
// `done`. Never returns.
[[noreturn]] void saveForever(const Manager& m, records::ProjectStore* shapes, int64_t seq,
                              int done) {
  for (int rounds = 0; rounds < 100000; ++rounds, ++seq) {
    records::ProjectStore& s = shapes[seq % 2];
    s.ProjectRoot = marker(seq);
    if (!m.Save(s).ok()) ::_exit(3);
    if (::write(done, &seq, sizeof seq) != sizeof seq) ::_exit(4);
  }
  ::_exit(5);
}

// The last number the child reported as saved, or `before` when it reported none.
int64_t lastReported(int fd, int64_t before) {
  int64_t seq = 0;
  while (::read(fd, &seq, sizeof seq) == sizeof seq)
    before = seq;
  return before;
}

// The temporary file's size and modification time; all zero when there is none.
struct TmpState {
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const TmpState&) const = default;
};

// The state of the temporary file a save of `path` is writing, if there is one: saves name
// theirs "<path>.tmp-" and six characters.
TmpState tmpState(const std::string& path) {
  const fs::path p(path);
  const std::string prefix = p.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    return {st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  return {};
}

// When, counted from the fork, a child saving one store began to write the temporary file and
// when it had finished. Measured in a child because its first Save, touching memory shared
// with the parent, is slower than the parent's own.
struct SaveTimeline {
  Clock::duration writeStart{};
  Clock::duration done{};
};

SaveTimeline measureChildSave(const std::string& path, const records::ProjectStore& store) {
  SaveTimeline t;
  auto m = Manager::NewManager(path);
  if (!m.ok()) return t;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(m->Save(store).ok() ? 0 : 3);
  if (pid < 0) return t;
  bool writing = false;
  // A child that never ends would hang the test until ctest kills it, saying nothing of
  // where; after a bound it is killed and the timeline comes back empty.
  const auto giveUp = start + kCalibrationBound;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() > giveUp) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      std::fprintf(stderr, "calibration: the saving child did not end within %lld s\n",
                   static_cast<long long>(kCalibrationBound.count()));
      return {};
    }
    if (!writing && tmpState(path).size > 0) {
      writing = true;
      t.writeStart = Clock::now() - start;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  t.done = Clock::now() - start;
  if (!writing) t.writeStart = t.done * 3 / 4;
  ::unlink(path.c_str());
  return t;
}

// Where the kills landed, told by the temporary file the child had been writing.
struct Tally {
  int kills = 0;
  int inEncoding = 0; // created, still empty
  int inWrite = 0;    // part of the store written
  int inSync = 0;     // all written: syncing, closing or renaming
  int newStore = 0;   // the file already held the store being written
};

TEST(Durability, SigkillDuringSaveLeavesTheOldOrTheNewStore) {
  testing::ScopedTempDir dir;
  const std::string path = dir.file("kestrum.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m.ok()) << m.error().message();

  records::ProjectStore shapes[2] = {makeShape(0), makeShape(1)};
  Fingerprint content[2];
  uintmax_t fullSize[2] = {0, 0};
  for (int shape : {1, 0}) { // ends with store 0 on disk
    shapes[shape].ProjectRoot = marker(shape);
    content[shape] = fingerprint(shapes[shape]);
    ASSERT_TRUE(m->Save(shapes[shape]).ok());
    fullSize[shape] = fs::file_size(path);
  }
  auto expected = [&](int64_t seq) {
    Fingerprint f = content[seq % 2];
    f.marker = marker(seq);
    return f;
  };

  // Every other kill falls anywhere in a little more than one Save (encoding, writing,
  // syncing, renaming, or between two saves); the rest fall between the start of the write
  // and the end, the short stretch where a careless Save would lose the file.
  std::fprintf(stderr, "calibrating a child's save\n");
  const SaveTimeline timeline = measureChildSave(dir.file("calibration.bin"), shapes[1]);
  std::fprintf(stderr, "child save %lld us; killing saving children\n",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::microseconds>(timeline.done).count()));
  ASSERT_GT(timeline.done.count(), 0);
  auto us = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  };
  std::uniform_int_distribution<int64_t> anywhereUs(0, us(timeline.done) * 5 / 4);
  std::uniform_int_distribution<int64_t> lateUs(us(timeline.writeStart), us(timeline.done));
  const uint64_t seed = killSeed();
  SCOPED_TRACE(fmt::format("KESTRUM_DURABILITY_SEED={}", seed));
  std::mt19937_64 rng(seed);
  Tally tally;
  int64_t onDisk = 0;
  const auto deadline = Clock::now() + kTimeBudget;
  while (tally.kills < kKills && Clock::now() < deadline) {
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(done[0]);
      saveForever(*m, shapes, onDisk + 1, done[1]);
    }
    ::close(done[1]);
    const int64_t delay = tally.kills % 2 == 0 ? anywhereUs(rng) : lateUs(rng);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the saving child ended on its own with status " << status;
    ++tally.kills;
    const int64_t finished = lastReported(done[0], onDisk);
    ::close(done[0]);
    // Each round starts with no temporary file, so one found now is the child's.
    if (const TmpState after = tmpState(path); after != TmpState{}) {
      const auto full = static_cast<off_t>(fullSize[(finished + 1) % 2]);
      ++(after.size == 0 ? tally.inEncoding : after.size < full ? tally.inWrite : tally.inSync);
    }

    auto loaded = m->Load();
    ASSERT_TRUE(loaded.ok()) << "after kill " << tally.kills << ": " << loaded.error().message();
    const Fingerprint got = fingerprint(*loaded);
    if (got == expected(finished + 1)) {
      ++tally.newStore;
      onDisk = finished + 1;
    } else {
      ASSERT_EQ(got, expected(finished))
          << "after kill " << tally.kills << " the file holds " << describe(got) << "; expected "
          << describe(expected(finished)) << " or " << describe(expected(finished + 1));
      onDisk = finished;
    }
    m->RemoveStaleTemporaries();
  }
  std::fprintf(stderr, "kills done: %d\n", tally.kills);

  const int midSave = tally.inEncoding + tally.inWrite + tally.inSync;
  std::printf("store_bytes=%ju child_save_ms=%.1f write_from_ms=%.1f kills=%d mid_save=%d "
              "in_encoding=%d in_write=%d in_sync_or_rename=%d file_already_new=%d\n",
              fullSize[0], std::chrono::duration<double, std::milli>(timeline.done).count(),
              std::chrono::duration<double, std::milli>(timeline.writeStart).count(), tally.kills,
              midSave, tally.inEncoding, tally.inWrite, tally.inSync, tally.newStore);
  RecordProperty("kills", tally.kills);
  RecordProperty("mid_save", midSave);
  // Without kills inside a Save the test would prove nothing.
  EXPECT_GT(midSave, 0);

  // Whatever the last kill left behind, a plain Save still replaces the file cleanly.
  const int64_t last = onDisk + 1;
  shapes[last % 2].ProjectRoot = marker(last);
  ASSERT_TRUE(m->Save(shapes[last % 2]).ok());
  auto final = m->Load();
  ASSERT_TRUE(final.ok()) << final.error().message();
  EXPECT_EQ(fingerprint(*final), expected(last));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kestrum.bin"});
}

// A child loads the store while the parent truncates the file at a random moment to a random
// length. A mapped file would kill the child with SIGBUS when the decoder touches a page past
// the new end; the load must instead either fail or return the whole store.
TEST(Durability, TruncationDuringLoadFailsTheLoadNotTheProcess) {
  testing::ScopedTempDir dir;
  const std::string path = dir.file("kestrum.bin");
  const std::string pristine = dir.file("pristine.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m.ok()) << m.error().message();
  records::ProjectStore store = makeShape(0);
  store.ProjectRoot = marker(0);
  const Fingerprint want = fingerprint(store);
  ASSERT_TRUE(m->Save(store).ok());
  fs::copy_file(path, pristine);
  const auto size = static_cast<int64_t>(fs::file_size(path));
  const auto loadStart = Clock::now();
  ASSERT_TRUE(m->Load().ok());
  const int64_t loadUs =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - loadStart).count();

  // Under the mapping loader most rounds died; a few dozen show the difference.
  constexpr int kRounds = 24;
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> delayUs(0, loadUs * 3 / 2);
  std::uniform_int_distribution<int64_t> length(0, size - 1);
  int failed = 0, whole = 0;
  const auto deadline = Clock::now() + kTimeBudget;
  for (int round = 0; round < kRounds && Clock::now() < deadline; ++round) {
    fs::copy_file(pristine, path, fs::copy_options::overwrite_existing);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto loaded = m->Load();
      ::_exit(!loaded.ok() ? 1 : fingerprint(*loaded) == want ? 0 : 2);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_EQ(::truncate(path.c_str(), length(rng)), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the loading child died of signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_NE(WEXITSTATUS(status), 2) << "round " << round << ": a load returned a wrong store";
    ++(WEXITSTATUS(status) == 0 ? whole : failed);
  }
  std::printf("store_bytes=%jd parent_load_us=%jd loads_failed=%d loads_whole=%d\n",
              static_cast<intmax_t>(size), static_cast<intmax_t>(loadUs), failed, whole);
}

} // namespace
} // namespace kestrum::store
