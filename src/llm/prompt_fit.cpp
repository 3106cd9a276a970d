/*
 * Shrinks the data handed to a prompt template until the rendered text fits a byte target,
 * measuring each candidate by rendering it in full again. Each fitting function tries its
 * reductions in a fixed order and collects one note per reduction that took effect. `finish` then
 * renders once more and appends the notes joined by "; ". The shared helpers work together as
 * follows: `targetOf` keeps room in the budget for that note, `largestCap` and `capEvenly` search
 * for one summary length for all entries, and `dropTrailing` pops entries from a list's end.
 * `groupsThatFit` splits a run of items into consecutive groups that each pass a caller's test.
 */
#include "llm/prompt_fit.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "llm/prompt_render.h"

namespace kestrum::llm {
namespace {

// Neighbours a refinement keeps while anything else can still go.
constexpr size_t kNearestNeighbours = 8;
// Room kept for the note that ends a reduced prompt.
constexpr size_t kNoteBytes = 400;
// The least number of bytes kept by the shortenings that take it as a floor: the entity body in
// its second pass (four times this in its first), the file's ambient text, the project digests and
// the first project summary cap.
constexpr size_t kMinKeep = 200;

// Steps back over UTF-8 continuation bytes (10xxxxxx) so that a cut never splits a character. For
// example, cutting "é" (0xC3 0xA9) at the 0xA9 moves back to 0xC3, which leaves the character out.
// Positions at 0 or at or past the end are returned unchanged.
size_t charBoundary(std::string_view text, size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
    --at;
  return at;
}

// Counts '\n' bytes, so a gap holding no newline reports 0 lines.
size_t countLines(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Where a reduced prompt must end so that its note still fits the budget.
size_t targetOf(size_t budget) {
  // For a budget of 1000 the target is 600. For a budget of 500 there is no room for 400 bytes of
  // note beside the prompt, so the target is half the budget, 250.
  return budget > 2 * kNoteBytes ? budget - kNoteBytes : budget / 2;
}

// Renders; a failure counts as a prompt that fits nothing.
template <typename Data> size_t renderedSize(std::string_view tmpl, const Data& data) {
  // Each call renders the whole template, which is why the fitting steps re-measure only between
  // reductions.
  auto text = ExecTemplate(tmpl, data);
  return text.ok() ? text->size() : std::numeric_limits<size_t>::max();
}

// The largest cap in [0, hi] for which fits(cap) holds (fits is monotone), or none.
std::optional<size_t> largestCap(size_t hi, const std::function<bool(size_t)>& fits) {
  // The search keeps fits(lo) true. Rounding mid up lets hi = lo + 1 still end the loop: mid
  // becomes hi, and either lo or hi moves. For hi = 10 with fits true up to 6, the probes are 5,
  // 8, 6 and 7, and the result is 6.
  if (!fits(0)) return std::nullopt;
  size_t lo = 0;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

void capOptional(std::optional<std::string>& text, size_t cap) {
  if (text && text->size() > cap) text = shortened(*text, cap);
}

// An entity's summary as the templates read it, shortened to cap.
void capSummary(records::EntityData& e, size_t cap) {
  capOptional(e.RefinedSummary, cap);
  capOptional(e.Phase1Summary, cap);
  for (auto& w : e.RefinedWarnings)
    if (w.Message.size() > cap) w.Message = shortened(w.Message, cap);
  for (auto& w : e.Phase1Warnings)
    if (w.Message.size() > cap) w.Message = shortened(w.Message, cap);
}

// Only the two summaries count here, so the longest warning message does not raise the cap
// searched for.
size_t longestSummary(const std::vector<records::EntityData>& list) {
  size_t n = 0;
  for (const auto& e : list) {
    n = std::max(n, e.RefinedSummary.value_or("").size());
    n = std::max(n, e.Phase1Summary.value_or("").size());
  }
  return n;
}

void capAll(std::vector<records::EntityData>& list, size_t cap) {
  for (auto& e : list)
    capSummary(e, cap);
}

// Leaves out trailing entities of `list` (part of `data`) until the prompt fits `target` or
// only `keep` remain; `entryBytes` estimates what one takes in the prompt. The note names how
// many of how many `what` were left out; empty when none was.
template <typename Data, typename Entry>
std::string dropTrailing(std::string_view tmpl, Data& data, std::vector<Entry>& list, size_t target,
                         size_t keep, std::string_view what,
                         const std::function<size_t(const Entry&)>& entryBytes) {
  // After each batch the template is rendered again. Inside a batch, entries are popped until
  // their estimated bytes cover the current excess, so an estimate that is too low only costs
  // another round. The loop stops at `keep` entries even when the prompt is still too long.
  const size_t total = list.size();
  for (size_t size = renderedSize(tmpl, data); size > target && list.size() > keep;
       size = renderedSize(tmpl, data)) {
    size_t freed = 0;
    while (list.size() > keep && freed < size - target) {
      freed += entryBytes(list.back());
      list.pop_back();
    }
  }
  if (list.size() == total) return "";
  return fmt::format("the last {} of {} {} left out", total - list.size(), total, what);
}

// The finished result: the rendered data, with a note when anything was left out.
template <typename Data>
Result<FittedPrompt> finish(std::string_view tmpl, const Data& data,
                            const std::vector<std::string>& notes) {
  // A render error here is returned as the result. A prompt with no notes ends without any note.
  auto text = ExecTemplate(tmpl, data);
  if (!text.ok()) return text.error();
  if (notes.empty()) return FittedPrompt{std::move(*text), ""};
  std::string reduction = base::joinStrings(notes, "; ");
  return FittedPrompt{withReductionNote(std::move(*text), reduction), reduction};
}

// --- entity prompts ---

// How far a neighbour lies from the entity: other files beyond any line of its own file,
// other files further the fewer leading folders their paths share.
uint64_t distanceOf(const records::EntityData& target, const records::EntityData& n) {
  // Neighbours in the same file are as far as their start lines are apart. Neighbours in other
  // files are 2^40 minus the number of equal leading parts of the two paths split at '/'. For
  // example, "src/a/x.cc" against "src/b/y.cc" shares one part and gives 2^40 - 1, so any other
  // file lies beyond any nearby line of the entity's own file.
  const auto& a = target.Metadata;
  const auto& b = n.Metadata;
  if (a.Filepath == b.Filepath) {
    return static_cast<uint64_t>(std::llabs(a.StartLine - b.StartLine));
  }
  const auto pa = base::splitString(a.Filepath, "/");
  const auto pb = base::splitString(b.Filepath, "/");
  size_t shared = 0;
  while (shared < pa.size() && shared < pb.size() && pa[shared] == pb[shared])
    ++shared;
  return (uint64_t{1} << 40) - shared;
}

// An estimate of one neighbour's line: its name and summary plus 6 bytes of framing.
size_t lineCost(const records::EntityData& e) {
  return e.Name.size() + e.GetSummary().value_or("").size() + 6;
}

// Drops the neighbours furthest from the target until their lines cover `over` bytes or only
// the nearest remain. Returns the note, or "" when nothing was dropped.
std::string dropFurthest(PromptContext& c, size_t over, size_t keep) {
  // A Ref names a neighbour in either list, so callers and callees are ranked together. The stable
  // sort puts the furthest first and keeps list order, callers before callees, among equal
  // distances.
  struct Ref {
    bool caller;
    size_t index;
    uint64_t distance;
  };
  std::vector<Ref> refs;
  for (size_t i = 0; i < c.Callers.size(); ++i)
    refs.push_back({true, i, distanceOf(c.Target, c.Callers[i])});
  for (size_t i = 0; i < c.Callees.size(); ++i)
    refs.push_back({false, i, distanceOf(c.Target, c.Callees[i])});
  std::stable_sort(refs.begin(), refs.end(),
                   [](const Ref& x, const Ref& y) { return x.distance > y.distance; });
  std::vector<bool> dropCaller(c.Callers.size(), false);
  std::vector<bool> dropCallee(c.Callees.size(), false);
  size_t freed = 0;
  size_t dropped = 0;
  for (const Ref& r : refs) {
    // Stops once the estimated bytes freed cover `over`, or when only `keep` neighbours would
    // remain; a `keep` of 0 lets every neighbour go.
    if (freed >= over || refs.size() - dropped <= keep) break;
    const auto& list = r.caller ? c.Callers : c.Callees;
    freed += lineCost(list[r.index]);
    (r.caller ? dropCaller : dropCallee)[r.index] = true;
    ++dropped;
  }
  if (dropped == 0) return "";
  // Compacts the list in place, keeping order, and returns how many entries it removed; the note
  // reports those removed counts.
  auto filter = [](std::vector<records::EntityData>& list, const std::vector<bool>& drop) {
    size_t out = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (drop[i]) continue;
      if (out != i) list[out] = std::move(list[i]);
      ++out;
    }
    const size_t left = list.size() - out;
    list.resize(out);
    return left;
  };
  const size_t callers = c.Callers.size();
  const size_t callees = c.Callees.size();
  const size_t leftCallers = filter(c.Callers, dropCaller);
  const size_t leftCallees = filter(c.Callees, dropCallee);
  return fmt::format("{} of {} callers and {} of {} callees left out, the furthest first",
                     leftCallers, callers, leftCallees, callees);
}

// The working state of one entity fit: the data being reduced, the target from targetOf and the
// notes, in the order the steps produced them.
struct EntityFit {
  std::string_view tmpl;
  EntityPromptData data;
  size_t target;
  std::vector<std::string> notes;

  size_t size() const { return renderedSize(tmpl, data); }
  bool fits() const { return size() <= target; }
  size_t over() const {
    const size_t s = size();
    return s > target ? s - target : 0;
  }

  // Sorting by score puts the least similar at the back, where they are popped first; each is
  // estimated at its name plus 20 bytes. The step runs only while the prompt is over the target,
  // so at least one entry goes.
  void dropSimilar() {
    auto& similar = data.Context.Similar;
    if (similar.empty()) return;
    std::stable_sort(similar.begin(), similar.end(),
                     [](const auto& a, const auto& b) { return a.Score > b.Score; });
    const size_t total = similar.size();
    size_t freed = 0;
    const size_t need = over();
    while (!similar.empty() && freed < need) {
      freed += similar.back().Name.size() + 20;
      similar.pop_back();
    }
    notes.push_back(
        fmt::format("{} of {} similar entities left out", total - similar.size(), total));
  }

  void dropNeighbours(size_t keep) {
    std::string note = dropFurthest(data.Context, over(), keep);
    if (!note.empty()) notes.push_back(std::move(note));
  }

  // Every candidate cap is tried on a copy, and only the cap found is applied to the data. When
  // not even a cap of 0 fits, 0 is used, which leaves each summary as just its " [...]" marker.
  void shortenNeighbourSummaries() {
    auto& c = data.Context;
    const size_t longest = std::max(longestSummary(c.Callers), longestSummary(c.Callees));
    if (longest == 0) return;
    auto capped = [&](size_t cap) {
      EntityPromptData copy = data;
      capAll(copy.Context.Callers, cap);
      capAll(copy.Context.Callees, cap);
      return copy;
    };
    const auto cap =
        largestCap(longest, [&](size_t cap) { return renderedSize(tmpl, capped(cap)) <= target; });
    const size_t use = cap.value_or(0);
    if (use >= longest) return;
    data = capped(use);
    notes.push_back(fmt::format("caller and callee summaries shortened to {} bytes each", use));
  }

  // When the body exceeds the excess plus the floor, it keeps size - need - 80 bytes, leaving 80
  // for the gap line. For example, 5000 bytes over by 1000 with a floor of 800 keeps 3920. A
  // 1500-byte body over by 1000 keeps the floor, 800.
  void shortenBody(size_t floor) {
    records::Text& body = data.Context.Target.Body;
    const size_t need = over();
    if (need == 0 || body.size() <= floor) return;
    const size_t keep = body.size() > need + floor ? body.size() - need - 80 : floor;
    const size_t before = body.size();
    body = keepHeadAndTail(body.str(), keep);
    notes.push_back(
        fmt::format("the middle of the code left out ({} of {} bytes kept)", keep, before));
  }

  // The earlier summary is capped at a quarter of the target. Lint findings and phase-1 warnings
  // are then each cut to 5, though the note counts only the lint findings. Last, neighbours are
  // dropped with nothing kept back.
  void shortenRest() {
    auto& c = data.Context;
    if (data.CurrentSummary.size() > target / 4) {
      data.CurrentSummary = shortened(data.CurrentSummary, target / 4);
      notes.push_back("the earlier summary shortened");
    }
    if (!fits() && !c.LintIssues.empty()) {
      const size_t total = c.LintIssues.size();
      c.LintIssues.resize(std::min<size_t>(total, 5));
      c.Phase1Warnings.resize(std::min<size_t>(c.Phase1Warnings.size(), 5));
      notes.push_back(
          fmt::format("{} of {} lint findings left out", total - c.LintIssues.size(), total));
    }
    if (!fits()) dropNeighbours(0);
  }
};

// --- summaries shortened evenly ---

// Finds the largest equal cap for the summaries `apply` shortens, at least `floor`, and
// applies it; returns the note, or "" when nothing had to be shortened.
template <typename Data>
std::string capEvenly(std::string_view tmpl, Data& data, size_t target, size_t longest,
                      const std::function<void(Data&, size_t)>& apply, std::string_view what,
                      size_t floor = 0) {
  // The floor wins over the search. With longest 1200, floor 200 and a search result of 50, every
  // summary is cut to 200 even though the prompt still does not fit. A floor at or above the
  // longest summary leaves everything as it is.
  if (longest == 0) return "";
  auto capped = [&](size_t cap) {
    Data copy = data;
    apply(copy, cap);
    return copy;
  };
  const auto cap =
      largestCap(longest, [&](size_t c) { return renderedSize(tmpl, capped(c)) <= target; });
  const size_t use = std::max(cap.value_or(0), std::min(floor, longest));
  if (use >= longest) return "";
  data = capped(use);
  if (use == 0) return fmt::format("{} left out", what);
  return fmt::format("{} shortened to {} bytes each", what, use);
}

} // namespace

std::string withReductionNote(std::string prompt, std::string_view reduction) {
  if (reduction.empty()) return prompt;
  return fmt::format("{}\n\nNote: this request was shortened to fit the model's context window "
                     "({}).\n",
                     prompt, reduction);
}

std::string shortened(std::string_view text, size_t keep) {
  if (text.size() <= keep) return std::string(text);
  return std::string(text.substr(0, charBoundary(text, keep))) + " [...]";
}

// The head ends at about two thirds of `keep`, moved back to the last newline at or before that
// point. The tail gets the bytes of `keep` that the head did not use, counted from the end and
// moved forward past the next newline. The result can exceed `keep` by the marker line. For
// example, 3000 bytes with keep 300 and the newline at 180 keeps the head up to 180 and starts the
// tail near 2880.
std::string keepHeadAndTail(std::string_view text, size_t keep) {
  if (text.size() <= keep) return std::string(text);
  size_t headEnd = charBoundary(text, keep * 2 / 3);
  if (size_t nl = text.rfind('\n', headEnd); nl != std::string_view::npos && nl > 0) headEnd = nl;
  size_t tailStart = charBoundary(text, text.size() - (keep - std::min(keep, headEnd)));
  if (size_t nl = text.find('\n', tailStart); nl != std::string_view::npos && nl < text.size())
    tailStart = nl + 1;
  if (tailStart < headEnd) tailStart = headEnd;
  const std::string_view gap = text.substr(headEnd, tailStart - headEnd);
  return fmt::format("{}\n[... {} lines ({} bytes) left out here ...]\n{}", text.substr(0, headEnd),
                     countLines(gap), gap.size(), text.substr(tailStart));
}

// A budget of 0, or a prompt that already fits, is returned without a note. Otherwise the steps
// run in order until the prompt fits the target. The body is shortened twice, first down to 800
// bytes and then, after shortenRest, down to 200. If every step runs and the prompt is still over,
// it is returned as it is.
Result<FittedPrompt> FitEntityPrompt(std::string_view tmpl, EntityPromptData data, size_t budget) {
  auto whole = ExecTemplate(tmpl, data);
  if (!whole.ok()) return whole.error();
  if (budget == 0 || whole->size() <= budget) return FittedPrompt{std::move(*whole), ""};
  EntityFit f{tmpl, std::move(data), targetOf(budget), {}};
  using Step = std::function<void()>;
  const std::vector<Step> steps{
      [&] { f.dropSimilar(); },
      [&] { f.dropNeighbours(kNearestNeighbours); },
      [&] { f.shortenNeighbourSummaries(); },
      [&] { f.shortenBody(kMinKeep * 4); },
      [&] { f.shortenRest(); },
      [&] { f.shortenBody(kMinKeep); },
  };
  for (const Step& step : steps) {
    if (f.fits()) break;
    step();
  }
  return finish(tmpl, f.data, f.notes);
}

// One entity always stays. Lint findings are dropped all together rather than from the end.
Result<FittedPrompt> FitFilePrompt(std::string_view tmpl, FilePromptData data, size_t budget) {
  auto whole = ExecTemplate(tmpl, data);
  if (!whole.ok()) return whole.error();
  if (budget == 0 || whole->size() <= budget) return FittedPrompt{std::move(*whole), ""};
  const size_t target = targetOf(budget);
  std::vector<std::string> notes;
  auto fits = [&] { return renderedSize(tmpl, data) <= target; };
  std::string note = capEvenly<FilePromptData>(
      tmpl, data, target, longestSummary(data.Entities),
      [](FilePromptData& d, size_t cap) { capAll(d.Entities, cap); }, "entity summaries");
  if (!note.empty()) notes.push_back(std::move(note));
  if (!fits() && data.FileAmbient.size() > kMinKeep) {
    data.FileAmbient = keepHeadAndTail(data.FileAmbient, kMinKeep);
    notes.push_back("the middle of the imports and globals left out");
  }
  if (!fits() && !data.LintIssues.empty()) {
    notes.push_back(fmt::format("{} lint findings left out", data.LintIssues.size()));
    data.LintIssues.clear();
  }
  note = dropTrailing<FilePromptData, records::EntityData>(
      tmpl, data, data.Entities, target, 1, "entities",
      [](const records::EntityData& e) { return e.Name.size() + e.EntityType.size() + 12; });
  if (!note.empty()) notes.push_back(std::move(note));
  return finish(tmpl, data, notes);
}

// With earlier notes, the prompt is measured against the target rather than the budget, because
// the note will be appended even when nothing more is cut.
Result<FittedPrompt> FitFolderPrompt(std::string_view tmpl, FolderPromptData data, size_t budget,
                                     std::vector<std::string> notes) {
  const size_t whole = renderedSize(tmpl, data);
  if (budget == 0 || whole <= (notes.empty() ? budget : targetOf(budget)))
    return finish(tmpl, data, notes);
  std::string note = capEvenly<FolderPromptData>(
      tmpl, data, targetOf(budget), longestSummary(data.Files),
      [](FolderPromptData& d, size_t cap) { capAll(d.Files, cap); }, "file summaries");
  if (!note.empty()) notes.push_back(std::move(note));
  // Even without their summaries the files' names may not fit: the last ones go.
  note = dropTrailing<FolderPromptData, records::EntityData>(
      tmpl, data, data.Files, targetOf(budget), 1, "files",
      [](const records::EntityData& e) { return lineCost(e) + 4; });
  if (!note.empty()) notes.push_back(std::move(note));
  return finish(tmpl, data, notes);
}

// The notes keep the order summaries, digests, root entities, files, folders, whatever order the
// steps ran in.
Result<FittedPrompt> FitProjectPrompt(std::string_view tmpl, ProjectPromptData data, size_t budget,
                                      std::vector<std::string> notes) {
  const size_t target = targetOf(budget);
  const size_t whole = renderedSize(tmpl, data);
  if (budget == 0 || whole <= (notes.empty() ? budget : target)) return finish(tmpl, data, notes);
  auto fits = [&] { return renderedSize(tmpl, data) <= target; };
  size_t longest = longestSummary(data.RootFiles);
  for (const auto& f : data.Folders)
    longest = std::max(longest, f.Summary.size());
  for (const auto& f : data.FileSummaries)
    longest = std::max(longest, f.Summary.size());
  const std::function<void(ProjectPromptData&, size_t)> capSummaries = [](ProjectPromptData& d,
                                                                          size_t cap) {
    for (auto& f : d.Folders)
      f.Summary = shortened(f.Summary, cap);
    for (auto& f : d.FileSummaries)
      f.Summary = shortened(f.Summary, cap);
    capAll(d.RootFiles, cap);
  };
  // The summaries are what the audit is made of: they are shortened to a few sentences each
  // before anything else goes, and below that only when nothing else is left to give up.
  std::string shortenedNote = capEvenly<ProjectPromptData>(
      tmpl, data, target, longest, capSummaries, "folder and file summaries", kMinKeep);
  // Listing the three texts lets both the halving pass and the clearing pass treat them alike. The
  // later pass's note replaces the earlier one.
  std::string* digests[] = {&data.RedundancyHighlights, &data.TopDependencies,
                            &data.WarningAggregation};
  const char* digestNote = nullptr;
  if (!fits()) {
    for (std::string* text : digests)
      *text = keepHeadAndTail(*text, kMinKeep);
    digestNote = "the middle of the redundancy, dependency and warning lists left out";
  }
  // A root folder of thousands of entities lists each by name even with its summary gone.
  const std::string rootNote = dropTrailing<ProjectPromptData, records::EntityData>(
      tmpl, data, data.RootFiles, target, 0, "root-file entities",
      [](const records::EntityData& e) { return lineCost(e) + 6; });
  if (!fits()) {
    for (std::string* text : digests)
      text->clear();
    digestNote = "the redundancy, dependency and warning lists left out";
  }
  if (!fits()) {
    // The second search has no floor and starts from the summaries' current lengths. Its note,
    // when there is one, replaces the first summary note.
    size_t now = longestSummary(data.RootFiles);
    for (const auto& f : data.Folders)
      now = std::max(now, f.Summary.size());
    for (const auto& f : data.FileSummaries)
      now = std::max(now, f.Summary.size());
    std::string below = capEvenly<ProjectPromptData>(tmpl, data, target, now, capSummaries,
                                                     "folder and file summaries");
    if (!below.empty()) shortenedNote = std::move(below);
  }
  if (!shortenedNote.empty()) notes.push_back(std::move(shortenedNote));
  if (digestNote != nullptr) notes.emplace_back(digestNote);
  if (!rootNote.empty()) notes.push_back(rootNote);
  // Even without their summaries the headings of the files and folders may not fit: the last
  // files go, then the last folders.
  std::string note = dropTrailing<ProjectPromptData, File>(
      tmpl, data, data.FileSummaries, target, 0, "file summaries",
      [](const File& f) { return f.Path.size() + f.Summary.size() + 32; });
  if (!note.empty()) notes.push_back(std::move(note));
  note = dropTrailing<ProjectPromptData, FolderWithContext>(
      tmpl, data, data.Folders, target, 1, "folder summaries",
      [](const FolderWithContext& f) { return f.Path.size() + f.Summary.size() + 20; });
  if (!note.empty()) notes.push_back(std::move(note));
  return finish(tmpl, data, notes);
}

// The first item of a group is taken without calling `fits`. The group then grows by steps of 1,
// 2, 4 and so on while `fits` holds, and halving steps settle the end. For example, if groups from
// 0 fit up to 6 items, the probes are 2, 4, 8, then 6 and 7, and the group is [0, 6).
std::vector<std::pair<size_t, size_t>>
groupsThatFit(size_t n, const std::function<bool(size_t, size_t)>& fits) {
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t first = 0; first < n;) {
    // Doubling, then halving: O(log n) renders per group.
    size_t good = first + 1;
    size_t step = 1;
    while (good + step <= n && fits(first, good + step)) {
      good += step;
      step *= 2;
    }
    for (step /= 2; step > 0; step /= 2) {
      if (good + step <= n && fits(first, good + step)) good += step;
    }
    groups.emplace_back(first, good);
    first = good;
  }
  return groups;
}

} // namespace kestrum::llm
