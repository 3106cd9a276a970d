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

bool isGo(const store::EntityData& e) {
  if (!e.Metadata.Language.empty()) return e.Metadata.Language == "go";
  return e.Metadata.Filepath.ends_with(".go");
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

CallResolver::CallResolver(const std::vector<store::EntityPtr>& entities,
                           const std::map<std::string, std::string>* ambient)
    : entities_(entities), facts_(entities.size()) {
  std::unordered_set<std::string_view> namespaces;
  for (const store::EntityPtr& e : entities) {
    if (e->EntityType == "namespace") namespaces.insert(e->Name);
  }
  for (size_t i = 0; i < entities.size(); ++i) {
    const store::EntityData& e = *entities[i];
    Facts& f = facts_[i];
    f.dir = dirOf(e.Metadata.Filepath);
    f.base = baseOf(e.Metadata.Filepath);
    f.go = isGo(e);
    f.c = !f.go;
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
    byShortName_[shortName(e.Name)].push_back(i);
    byName_[e.Name].push_back(i);
  }
  if (ambient != nullptr) {
    for (const auto& [path, text] : *ambient)
      includes_.emplace(path, includedFiles(text));
  }
}

int CallResolver::resolve(size_t caller, std::string_view callee) const {
  if (callee.empty()) return -1;
  const Facts& from = facts_[caller];
  const bool receiver = callee.front() == '.';
  const bool qualified = callee.find("::") != std::string_view::npos;
  const size_t dot = callee.find('.');
  if (!receiver && (qualified || dot != std::string_view::npos)) {
    if (auto it = byName_.find(callee); it != byName_.end()) return int(it->second.front());
  }
  // An exported Go method called on a receiver of unknown type is as likely an interface's
  // (io.Writer's Write) as the package's own, which the name cannot tell.
  if (receiver && from.go && callee.size() > 1 && callee[1] >= 'A' && callee[1] <= 'Z') return -1;
  auto it = byShortName_.find(shortName(callee));
  if (it == byShortName_.end()) return -1;
  std::vector<size_t> candidates;
  for (size_t i : it->second) {
    const Facts& to = facts_[i];
    const std::string& name = entities_[i]->Name;
    if (to.go != from.go) continue;
    if (receiver) {
      if (!to.method) continue;
    } else if (from.go) {
      if (to.method) continue;
      if (dot != std::string_view::npos) {
        // pkg.F: a function of a package directory of that name, never of the caller's own.
        if (baseOf(to.dir) != callee.substr(0, dot) || to.dir == from.dir) continue;
      } else if (to.dir != from.dir) {
        continue; // a plain Go call stays in its package
      }
    } else if (qualified) {
      if (!(name == callee || (name.size() > callee.size() + 2 && name.ends_with(callee) &&
                               name.substr(name.size() - callee.size() - 2, 2) == "::"))) {
        continue;
      }
    }
    candidates.push_back(i);
  }
  return decide(caller, candidates);
}

int CallResolver::decide(size_t caller, const std::vector<size_t>& candidates) const {
  if (candidates.empty()) return -1;
  const Facts& from = facts_[caller];
  const std::string& file = entities_[caller]->Metadata.Filepath;
  std::vector<size_t> found;
  auto tier = [&](auto&& keep) {
    found.clear();
    for (size_t i : candidates) {
      if (keep(i)) found.push_back(i);
    }
    return !found.empty();
  };
  if (tier([&](size_t i) { return entities_[i]->Metadata.Filepath == file; })) {
    return unique(caller, found);
  }
  if (tier([&](size_t i) { return facts_[i].dir == from.dir; })) return unique(caller, found);
  if (from.c) {
    auto inc = includes_.find(file);
    if (inc != includes_.end() &&
        tier([&](size_t i) { return inc->second.count(std::string(facts_[i].base)) != 0; })) {
      return unique(caller, found);
    }
    const std::string& name = entities_[caller]->Name;
    if (tier([&](size_t i) { return encloses(facts_[i].scope, name); })) {
      return unique(caller, found);
    }
  }
  return unique(caller, candidates);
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
