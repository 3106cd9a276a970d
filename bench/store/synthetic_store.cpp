/*
 * Builds a deterministic ProjectStore for the store benchmarks. One xorshift generator, seeded
 * with a fixed constant and passed through every step, fills each entity, file summary and folder
 * summary with pseudo-random text and hex hashes in a fixed order. Entities get IDs 1 to
 * `entities` and are spread over files and folders by modulo, each with two recorded exchanges;
 * the index key joins file, name, signature and ID. All text comes from the one generator, so
 * reordering or adding any call changes every later string.
 */
#include "synthetic_store.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace kestrum::bench {
namespace {

// Text of about `n` bytes made of pseudo-random words.
class TextMaker {
public:
  // Appends words of 2 to 10 lowercase letters, each followed by a space or, about once in eleven,
  // a newline, until there are at least n bytes, then cuts to exactly n. The last word and its
  // separator can overshoot by up to 11 bytes, which the reserve covers; n of 0 gives an empty
  // string.
  std::string text(size_t n) {
    std::string s;
    s.reserve(n + 12);
    while (s.size() < n) {
      size_t len = 2 + next() % 9;
      for (size_t i = 0; i < len; ++i)
        s.push_back(static_cast<char>('a' + next() % 26));
      s.push_back(next() % 11 == 0 ? '\n' : ' ');
    }
    s.resize(n);
    return s;
  }
  // A xorshift step with shifts 13, 7 and 17. The step is invertible and maps zero only to zero,
  // so the nonzero seed never reaches zero.
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

private:
  uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

base::Time at(int64_t i) {
  return base::Time{63850000000 + i, static_cast<int32_t>(i % 1000000000), 3600, false};
}

records::Interaction exchange(TextMaker& t, const char* stage, int64_t i) {
  records::Interaction x;
  x.Stage = stage;
  x.Prompt = t.text(2900);
  x.Response = t.text(600);
  x.Performance = records::PerformanceMetrics{
      .PromptTPS = 812.5, .NewTPS = 41.25, .PromptTokens = 950, .NewTokens = 160};
  x.Timestamp = at(i);
  return x;
}

} // namespace

records::ProjectStore syntheticStore(int entities, int files, int folders) {
  TextMaker t;
  records::ProjectStore s = records::NewProjectStore("/src/project");
  s.LastUpdated = at(0);
  for (int64_t id = 1; id <= entities; ++id) {
    auto e = std::make_shared<records::EntityData>();
    // Folder and file come from independent moduli: id 12001 with 10000 files and 2000 folders
    // gives pkg1/file2001.go. The file summaries below reproduce these paths only when folders
    // divides files.
    std::string file = fmt::format("pkg{}/file{}.go", id % folders, id % files);
    e->ID = id;
    e->Name = fmt::format("Type{}.Method{}", id % 977, id);
    e->EntityType = "function";
    e->Signature =
        fmt::format("func (t *Type{}) Method{}(ctx context.Context) error", id % 977, id);
    e->Body = t.text(1500);
    e->BodyHash =
        fmt::format("{:016x}{:016x}{:016x}{:016x}", t.next(), t.next(), t.next(), t.next());
    e->Metadata = {id, id + 40, id * 100, id * 100 + 1500, 41, file, "go"};
    for (int k = 0; k < 5; ++k)
      e->Callees.push_back(fmt::format("Method{}", (id * 7 + k) % entities));
    for (int k = 0; k < 3; ++k)
      e->Callers.push_back(fmt::format("Method{}", (id * 13 + k) % entities));
    e->Phase1Summary = t.text(600);
    e->RefinedSummary = t.text(600);
    e->Interactions = {exchange(t, "Phase 1: Summary", id), exchange(t, "Phase 2: Refine", id)};
    e->Performance = e->Interactions[0].Performance;
    (*s.EntityIndex)[fmt::format("{}|{}|{}|{}", file, e->Name, e->Signature, id)] = id;
    (*s.Entities)[id] = std::move(e);
  }
  for (int f = 0; f < files; ++f) {
    auto fs = std::make_shared<records::FileSummary>();
    fs->Summary = t.text(600);
    fs->CombinedHash = fmt::format("{:016x}{:016x}", t.next(), t.next());
    fs->UpdatedAt = at(f);
    fs->Coverage = 87.5;
    (*s.FileSummaries)[fmt::format("pkg{}/file{}.go", f % folders, f)] = std::move(fs);
  }
  for (int d = 0; d < folders; ++d) {
    auto fd = std::make_shared<records::FolderSummary>();
    fd->Summary = t.text(600);
    fd->UpdatedAt = at(d);
    (*s.FolderSummaries)[fmt::format("pkg{}", d)] = std::move(fd);
  }
  s.Analysis = {files,       entities * 41,
                entities,    entities,
                0,           std::map<std::string, int64_t>{{"go", entities}},
                t.text(2000)};
  return s;
}

} // namespace kestrum::bench
