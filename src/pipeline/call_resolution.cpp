#include "pipeline/call_resolution.h"

#include <algorithm>
#include <unordered_set>

#include "pipeline/dependency_graph.h"

namespace kestrum::pipeline {
namespace {

std::string_view dirOf(std::string_view path) {
  const size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}

std::string_view baseOf(std::string_view path) {
  const size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The module a Python file is: its name without ".py", or its directory's for a package's
// "__init__.py".
std::string_view moduleOf(std::string_view dir, std::string_view base) {
  if (base == "__init__.py") return baseOf(dir);
  return base.ends_with(".py") ? base.substr(0, base.size() - 3) : base;
}

// The file names (without directories) that the #include lines of an ambient text name.
std::unordered_set<std::string> includedFiles(std::string_view text) {
  std::unordered_set<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const size_t hash = line.find_first_not_of(" \t");
    if (hash == std::string_view::npos || line[hash] != '#') continue;
    const size_t word = line.find_first_not_of(" \t", hash + 1);
    if (word == std::string_view::npos || line.substr(word, 7) != "include") continue;
    const size_t open = line.find_first_of("\"<", word + 7);
    if (open == std::string_view::npos) continue;
    const size_t close = line.find_first_of("\">", open + 1);
    if (close == std::string_view::npos) continue;
    out.emplace(baseOf(line.substr(open + 1, close - open - 1)));
  }
  return out;
}

// Whether `scope` encloses the entity named `name` ("a::B" encloses "a::B::f" and
// "a::B::C::g").
bool encloses(std::string_view scope, std::string_view name) {
  return !scope.empty() && name.size() > scope.size() + 2 && name.starts_with(scope) &&
         name.substr(scope.size(), 2) == "::";
}

} // namespace

namespace {

uint32_t placeOf(std::unordered_map<std::string_view, uint32_t>& places, std::string_view text) {
  return places.try_emplace(text, uint32_t(places.size())).first->second;
}

} // namespace

analysis::CallRules callRulesOf(const records::EntityData& e) {
  const analysis::Language* language = e.Metadata.Language.empty()
                                           ? analysis::languageOfPath(e.Metadata.Filepath)
                                           : analysis::languageNamed(e.Metadata.Language);
  return language == nullptr ? analysis::CallRules::kCIncludes : language->calls;
}

CallResolver::CallResolver(const std::vector<records::EntityPtr>& entities,
                           const std::map<std::string, records::Text>* ambient)
    : entities_(entities), facts_(entities.size()) {
  std::unordered_set<std::string_view> namespaces;
  for (const records::EntityPtr& e : entities) {
    if (e->EntityType == "namespace") namespaces.insert(e->Name);
  }
  for (size_t i = 0; i < entities.size(); ++i) {
    const records::EntityData& e = *entities[i];
    Facts& f = facts_[i];
    f.dir = dirOf(e.Metadata.Filepath);
    f.base = baseOf(e.Metadata.Filepath);
    f.file = placeOf(files_, e.Metadata.Filepath);
    f.dirPlace = placeOf(dirs_, f.dir);
    const analysis::CallRules rules = callRulesOf(e);
    f.rules = rules;
    f.go = rules == analysis::CallRules::kGoPackages;
    f.c = rules == analysis::CallRules::kCIncludes;
    f.function = e.EntityType.empty() || e.EntityType == "function";
    if (f.c) {
      const size_t cut = e.Name.rfind("::");
      if (cut != std::string::npos) f.scope = std::string_view(e.Name).substr(0, cut);
      f.method = !f.scope.empty() && namespaces.count(f.scope) == 0 &&
                 !f.scope.ends_with("(anonymous namespace)");
    } else {
      f.method = e.Name.find('.') != std::string::npos;
    }
    if (!f.function) continue;
    Bucket& bucket = byShortName_[shortName(e.Name)];
    bucket.all.push_back(i);
    bucket.byFile.emplace_back(f.file, i);
    bucket.byDir.emplace_back(f.dirPlace, i);
    bucket.byBase.emplace_back(placeOf(bases_, f.base), i);
    if (!f.scope.empty()) bucket.byScope.emplace_back(placeOf(scopes_, f.scope), i);
    firstByName_.try_emplace(e.Name, i);
  }
  for (auto& [name, bucket] : byShortName_) {
    for (ByPlace* list : {&bucket.byFile, &bucket.byDir, &bucket.byBase, &bucket.byScope}) {
      std::sort(list->begin(), list->end());
    }
  }
  if (ambient != nullptr) {
    for (const auto& [path, text] : *ambient) {
      std::vector<uint32_t>& places = includes_[path];
      for (const std::string& name : includedFiles(text.str())) {
        if (auto it = bases_.find(name); it != bases_.end()) places.push_back(it->second);
      }
    }
  }
}

int CallResolver::resolve(size_t caller, std::string_view callee) const {
  if (callee.empty()) return -1;
  const Facts& from = facts_[caller];
  Call call{from, callee};
  call.receiver = callee.front() == '.';
  call.qualified = callee.find("::") != std::string_view::npos;
  call.dot = callee.find('.');
  // A Python name is looked for in the caller's own module first, like any other call.
  if (!call.receiver && (call.qualified || call.dot != std::string_view::npos) &&
      from.rules != analysis::CallRules::kPythonModules) {
    if (auto it = firstByName_.find(callee); it != firstByName_.end()) return int(it->second);
  }
  // An exported Go method called on a receiver of unknown type is as likely an interface's
  // (io.Writer's Write) as the package's own, which the name cannot tell.
  if (call.receiver && from.go && callee.size() > 1 && callee[1] >= 'A' && callee[1] <= 'Z') {
    return -1;
  }
  auto it = byShortName_.find(shortName(callee));
  if (it == byShortName_.end()) return -1;
  return decide(caller, call, it->second);
}

// Whether the call's form lets it name function `target`.
bool CallResolver::allows(const Call& call, size_t target) const {
  const Facts& from = call.from;
  const Facts& to = facts_[target];
  if (to.rules != from.rules) return false;
  if (call.receiver) return to.method;
  if (from.rules == analysis::CallRules::kPythonModules) return allowsPython(call, target);
  if (from.go) {
    if (to.method) return false;
    if (call.dot != std::string_view::npos) {
      // pkg.F: a function of a package directory of that name, never of the caller's own.
      return baseOf(to.dir) == call.callee.substr(0, call.dot) && to.dir != from.dir;
    }
    return to.dir == from.dir; // a plain Go call stays in its package
  }
  if (call.qualified) {
    const std::string& name = entities_[target]->Name;
    const std::string_view callee = call.callee;
    return name == callee || (name.size() > callee.size() + 2 && name.ends_with(callee) &&
                              name.substr(name.size() - callee.size() - 2, 2) == "::");
  }
  return true;
}

// Python: a plain call names a function of its own module; "mod.f" a module-level function
// of module mod; a name with classes before it ("C.m", "A.B.m") that method.
bool CallResolver::allowsPython(const Call& call, size_t target) const {
  const Facts& to = facts_[target];
  if (call.dot == std::string_view::npos) return !to.method && to.file == call.from.file;
  if (entities_[target]->Name == call.callee) return true;
  const size_t last = call.callee.rfind('.');
  return !to.method && last == call.dot && moduleOf(to.dir, to.base) == call.callee.substr(0, last);
}

void CallResolver::gather(const ByPlace& byPlace, const std::vector<uint32_t>& places,
                          const Call& call, std::vector<size_t>& found) const {
  found.clear();
  for (uint32_t place : places) {
    auto at = std::lower_bound(byPlace.begin(), byPlace.end(), std::make_pair(place, size_t(0)));
    for (; at != byPlace.end() && at->first == place; ++at) {
      if (allows(call, at->second)) found.push_back(at->second);
    }
  }
  // Several places: entity order, as one pass over all candidates would give.
  if (places.size() > 1) std::sort(found.begin(), found.end());
}

// The tiers, nearest first; the first holding any function the call allows decides.
int CallResolver::decide(size_t caller, const Call& call, const Bucket& bucket) const {
  const Facts& from = call.from;
  std::vector<size_t> found;
  gather(bucket.byFile, {from.file}, call, found);
  if (!found.empty()) return unique(caller, found);
  gather(bucket.byDir, {from.dirPlace}, call, found);
  if (!found.empty()) return unique(caller, found);
  // A plain Go call names only a function of its own package: the directory tier has seen
  // every function it could name.
  if (from.go && !call.receiver && call.dot == std::string_view::npos) return -1;
  if (from.c) {
    const std::string& file = entities_[caller]->Metadata.Filepath;
    if (auto inc = includes_.find(file); inc != includes_.end()) {
      gather(bucket.byBase, inc->second, call, found);
      if (!found.empty()) return unique(caller, found);
    }
    // The scopes enclosing the caller: "a" and "a::B" for "a::B::f".
    const std::string_view name = entities_[caller]->Name;
    std::vector<uint32_t> enclosing;
    for (size_t at = name.find("::"); at != std::string_view::npos; at = name.find("::", at + 1)) {
      if (at == 0 || at + 2 >= name.size()) continue;
      if (auto it = scopes_.find(name.substr(0, at)); it != scopes_.end()) {
        enclosing.push_back(it->second);
      }
    }
    gather(bucket.byScope, enclosing, call, found);
    if (!found.empty()) return unique(caller, found);
  }
  return uniqueInProject(call, bucket);
}

// The last tier: the project's single function of that name. No function the call allows
// encloses the caller here (the scope tier found none), so of several only a doubt remains.
int CallResolver::uniqueInProject(const Call& call, const Bucket& bucket) const {
  int first = -1;
  for (size_t i : bucket.all) {
    if (!allows(call, i)) continue;
    if (first < 0) {
      first = int(i);
    } else if (entities_[i]->Name != entities_[size_t(first)]->Name ||
               facts_[i].dir != facts_[size_t(first)].dir) {
      return -1;
    }
  }
  return first;
}

// The entity when all of `found` are one function; for C and C++ several names are narrowed
// to those declared in the innermost scope enclosing the caller. Else -1: a doubt.
int CallResolver::unique(size_t caller, const std::vector<size_t>& found) const {
  // Overloads and variants of one function share a Name and a directory; the same Name in
  // another directory is another program's or package's function.
  auto oneName = [&](const std::vector<size_t>& list) {
    const size_t first = list.front();
    for (size_t i : list) {
      if (entities_[i]->Name != entities_[first]->Name || facts_[i].dir != facts_[first].dir) {
        return false;
      }
    }
    return true;
  };
  if (oneName(found)) return int(found.front());
  if (!facts_[caller].c) return -1;
  const std::string& name = entities_[caller]->Name;
  size_t longest = 0;
  for (size_t i : found) {
    if (encloses(facts_[i].scope, name)) longest = std::max(longest, facts_[i].scope.size());
  }
  if (longest == 0) return -1;
  std::vector<size_t> inner;
  for (size_t i : found) {
    if (encloses(facts_[i].scope, name) && facts_[i].scope.size() == longest) inner.push_back(i);
  }
  return oneName(inner) ? int(inner.front()) : -1;
}

} // namespace kestrum::pipeline
