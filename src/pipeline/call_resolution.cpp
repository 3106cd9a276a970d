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

// Member names that the standard library's strings, containers and smart pointers share with
// so many classes that a call of one on a receiver of unknown type names no project method.
bool commonMemberName(std::string_view name) {
  static const std::unordered_set<std::string_view> kNames = {"size",
                                                              "data",
                                                              "clear",
                                                              "push_back",
                                                              "pop_back",
                                                              "emplace_back",
                                                              "begin",
                                                              "end",
                                                              "cbegin",
                                                              "cend",
                                                              "rbegin",
                                                              "rend",
                                                              "empty",
                                                              "get",
                                                              "reset",
                                                              "release",
                                                              "find",
                                                              "insert",
                                                              "erase",
                                                              "append",
                                                              "c_str",
                                                              "count",
                                                              "at",
                                                              "front",
                                                              "back",
                                                              "swap",
                                                              "resize",
                                                              "reserve",
                                                              "length",
                                                              "substr",
                                                              "compare",
                                                              "emplace",
                                                              "push",
                                                              "pop",
                                                              "top",
                                                              "assign",
                                                              "capacity",
                                                              "shrink_to_fit",
                                                              "push_front",
                                                              "pop_front",
                                                              "lower_bound",
                                                              "upper_bound",
                                                              "equal_range",
                                                              "contains",
                                                              "value",
                                                              "has_value",
                                                              "value_or",
                                                              "str",
                                                              "load",
                                                              "store",
                                                              "lock",
                                                              "unlock",
                                                              "try_lock",
                                                              "wait",
                                                              "notify_one",
                                                              "notify_all",
                                                              "join",
                                                              "detach",
                                                              "first",
                                                              "second",
                                                              "what",
                                                              "starts_with",
                                                              "ends_with",
                                                              "rfind",
                                                              "find_first_of",
                                                              "find_last_of",
                                                              "remove_prefix",
                                                              "remove_suffix",
                                                              "max_size",
                                                              "operator=",
                                                              "operator[]",
                                                              "operator()"};
  return kNames.count(name) != 0;
}

// "x.m" or "x->m": a member call on a field of the caller's class. Sets the field, the
// method and whether the call goes through "->".
bool fieldCall(std::string_view callee, std::string_view& field, std::string_view& method,
               bool& arrow) {
  if (callee.empty() || callee.front() == '.' || callee.find("::") != std::string_view::npos) {
    return false;
  }
  const size_t dot = callee.find('.');
  const size_t pointer = callee.find("->");
  if (dot == std::string_view::npos && pointer == std::string_view::npos) return false;
  arrow = pointer != std::string_view::npos && (dot == std::string_view::npos || pointer < dot);
  const size_t cut = arrow ? pointer : dot;
  field = callee.substr(0, cut);
  method = callee.substr(cut + (arrow ? 2 : 1));
  return !field.empty() && !method.empty();
}

bool typeEntity(const records::EntityData& e) {
  return e.EntityType == "class" || e.EntityType == "struct" || e.EntityType == "type";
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
    if (typeEntity(e)) {
      const size_t cut = e.Name.find_last_of(":.");
      typesByShortName_[cut == std::string::npos ? std::string_view(e.Name)
                                                 : std::string_view(e.Name).substr(cut + 1)]
          .push_back(i);
    }
    // A C or C++ test body ("Suite.Name", as the test runner names it) is called by no one.
    if (f.c && f.scope.empty() && e.Name.find('.') != std::string::npos) continue;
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
  return resolveAt(caller, callee, 0);
}

const analysis::TypeShape& CallResolver::shapeOf(size_t index) const {
  std::lock_guard<std::mutex> hold(shapesLock_);
  auto it = shapes_.find(index);
  if (it != shapes_.end()) return it->second;
  const records::EntityData& e = *entities_[index];
  const std::string body = e.Body.str();
  return shapes_[index] =
             facts_[index].go ? analysis::goTypeShape(body) : analysis::cppTypeShape(body);
}

int CallResolver::classNamed(size_t caller, std::string_view type) const {
  if (type.starts_with("::")) type.remove_prefix(2);
  const size_t cut = type.rfind("::");
  const std::string_view last = cut == std::string_view::npos ? type : type.substr(cut + 2);
  auto it = typesByShortName_.find(last);
  if (it == typesByShortName_.end()) return -1;
  const Facts& from = facts_[caller];
  // As the compiler looks the name up: in the scopes enclosing the caller, innermost first
  // (of several classes of that Name, the caller's file's, then its directory's).
  const std::string_view callerName = entities_[caller]->Name;
  for (size_t end = callerName.rfind("::");; end = callerName.rfind("::", end - 1)) {
    const bool global = end == std::string_view::npos || end == 0;
    const std::string want =
        global ? std::string(type)
               : std::string(callerName.substr(0, end)) + "::" + std::string(type);
    int best = -1, rank = 3;
    for (size_t i : it->second) {
      const Facts& to = facts_[i];
      if (!to.c || entities_[i]->Name != want) continue;
      const int r = to.file == from.file ? 0 : to.dir == from.dir ? 1 : 2;
      if (r < rank) best = int(i), rank = r;
    }
    if (best >= 0) return best;
    if (global) break;
  }
  // Else nearest first, as for functions: the caller's file, its directory, then the project.
  int found = -1;
  for (int tier = 0; tier < 3 && found < 0; ++tier) {
    for (size_t i : it->second) {
      const Facts& to = facts_[i];
      if (!to.c) continue;
      const std::string& name = entities_[i]->Name;
      const bool named = name == type || (name.size() > type.size() + 2 && name.ends_with(type) &&
                                          name.substr(name.size() - type.size() - 2, 2) == "::");
      if (!named || (tier == 0 && to.file != from.file) || (tier == 1 && to.dir != from.dir)) {
        continue;
      }
      if (found >= 0 && entities_[size_t(found)]->Name != name) return -1;
      if (found < 0) found = int(i);
    }
  }
  return found;
}

int CallResolver::goTypeNamed(size_t caller, std::string_view name) const {
  auto it = typesByShortName_.find(name);
  if (it == typesByShortName_.end()) return -1;
  for (size_t i : it->second) {
    if (facts_[i].go && facts_[i].dir == facts_[caller].dir && entities_[i]->Name == name) {
      return int(i);
    }
  }
  return -1;
}

int CallResolver::goFunctionNamed(size_t caller, std::string_view name) const {
  auto it = byShortName_.find(name);
  if (it == byShortName_.end()) return -1;
  for (size_t i : it->second.all) {
    const Facts& to = facts_[i];
    if (to.go && !to.method && to.dir == facts_[caller].dir && entities_[i]->Name == name) {
      return int(i);
    }
  }
  return -1;
}

// Go's member forms: "T.m" within the caller's package (then the types T embeds), "F().m"
// by F's first result, and "pkg.T.m", which names no function of the project.
int CallResolver::resolveGo(size_t caller, std::string_view callee, int depth) const {
  const size_t dot = callee.find('.');
  std::string_view owner = callee.substr(0, dot);
  const std::string_view method = callee.substr(dot + 1);
  // "pkg.T.m": a method of another package's type.
  if (method.find('.') != std::string_view::npos) return -1;
  std::string named;
  if (owner.ends_with("()")) {
    const std::string_view function = owner.substr(0, owner.size() - 2);
    if (const int f = goFunctionNamed(caller, function); f >= 0) {
      const std::vector<std::string> results =
          analysis::goResultTypes(entities_[size_t(f)]->Body.str());
      named = results.empty() ? std::string() : analysis::goReceiverType(results.front());
    } else if (goTypeNamed(caller, function) >= 0) {
      named = std::string(function);
    }
    if (named.empty() || named.find('.') != std::string::npos) return -1;
    owner = named;
  }
  const std::string exact = std::string(owner) + "." + std::string(method);
  if (auto it = byShortName_.find(method); it != byShortName_.end()) {
    for (size_t i : it->second.all) {
      if (facts_[i].go && facts_[i].dir == facts_[caller].dir && entities_[i]->Name == exact) {
        return int(i);
      }
    }
  }
  const int type = goTypeNamed(caller, owner);
  if (type < 0) return named.empty() ? -2 : -1;
  if (depth >= 3) return -1;
  for (const std::string& embedded : shapeOf(size_t(type)).bases) {
    const std::string base = analysis::goReceiverType(embedded);
    if (base.empty() || base.find('.') != std::string::npos) continue;
    const int found = resolveGo(caller, base + "." + std::string(method), depth + 1);
    if (found >= 0) return found;
  }
  return -1;
}

// C++'s member forms: a field's type from the caller's class, a member of a type looked up
// in its bases too, a receiver of unknown type only for a name of the project's own.
int CallResolver::resolveCpp(size_t caller, std::string_view callee, int depth) const {
  const Facts& from = facts_[caller];
  std::string_view fieldName, method;
  bool arrow = false;
  if (fieldCall(callee, fieldName, method, arrow)) {
    // The field of the caller's class or of the classes it derives from.
    std::vector<int> classes = {classNamed(caller, from.scope)};
    for (size_t at = 0; at < classes.size() && at < 8; ++at) {
      if (classes[at] < 0) continue;
      const analysis::TypeShape& shape = shapeOf(size_t(classes[at]));
      if (auto it = shape.fields.find(fieldName); it != shape.fields.end()) {
        const std::string cls = analysis::cppReceiverClass(it->second, arrow);
        if (cls.empty()) return -1;
        return resolveAt(caller, cls + "::" + std::string(method), depth + 1);
      }
      for (const std::string& base : shape.bases) {
        classes.push_back(classNamed(caller, analysis::cppReceiverClass(base, false)));
      }
    }
    return resolveAt(caller, "." + std::string(method), depth + 1);
  }
  if (callee.front() == '.') {
    if (commonMemberName(callee.substr(1))) return -1;
    auto it = byShortName_.find(callee.substr(1));
    if (it == byShortName_.end()) return -1;
    return uniqueInProject(Call{from, callee, true}, it->second);
  }
  if (callee.starts_with("::") && callee.find("::", 2) == std::string_view::npos) {
    // A function of the global namespace: that exact Name.
    auto it = byShortName_.find(callee.substr(2));
    if (it == byShortName_.end()) return -1;
    std::vector<size_t> found;
    for (size_t i : it->second.all) {
      if (facts_[i].c && entities_[i]->Name == callee.substr(2)) found.push_back(i);
    }
    return found.empty() ? -1 : unique(caller, found);
  }
  if (callee.starts_with("::")) return resolveAt(caller, callee.substr(2), depth + 1);
  return -2;
}

int CallResolver::resolveAt(size_t caller, std::string_view callee, int depth) const {
  if (callee.empty() || depth > 6) return -1;
  const Facts& from = facts_[caller];
  if (from.go && callee.find('.') != std::string_view::npos && callee.front() != '.') {
    if (const int found = resolveGo(caller, callee, depth); found != -2) return found;
  }
  if (from.c) {
    if (const int found = resolveCpp(caller, callee, depth); found != -2) return found;
    // "T::m" with T a class of the project: T's own m, or the one it inherits.
    const size_t cut = callee.rfind("::");
    if (cut != std::string_view::npos && cut != 0) {
      const int cls = classNamed(caller, callee.substr(0, cut));
      if (cls >= 0) return memberOf(caller, size_t(cls), callee.substr(cut + 2), depth);
    }
  }
  return resolvePlain(caller, callee);
}

int CallResolver::memberOf(size_t caller, size_t cls, std::string_view method, int depth) const {
  const std::string name = entities_[cls]->Name + "::" + std::string(method);
  if (auto it = byShortName_.find(method); it != byShortName_.end()) {
    int best = -1, rank = 3;
    for (size_t i : it->second.all) {
      const Facts& to = facts_[i];
      if (!to.c || entities_[i]->Name != name) continue;
      const int r = to.file == facts_[caller].file ? 0 : to.dir == facts_[caller].dir ? 1 : 2;
      if (r < rank) best = int(i), rank = r;
    }
    if (best >= 0) return best;
  }
  if (depth >= 4) return -1;
  for (const std::string& base : shapeOf(cls).bases) {
    const int b = classNamed(caller, analysis::cppReceiverClass(base, false));
    if (b < 0 || size_t(b) == cls) continue;
    const int inherited = memberOf(caller, size_t(b), method, depth + 1);
    if (inherited >= 0) return inherited;
  }
  return -1;
}

int CallResolver::resolvePlain(size_t caller, std::string_view callee) const {
  const Facts& from = facts_[caller];
  Call call{from, callee};
  call.receiver = callee.front() == '.';
  call.qualified = callee.find("::") != std::string_view::npos;
  call.dot = callee.find('.');
  // A Python name is looked for in the caller's own module first, like any other call; a Go
  // method name ("T.m") only in the caller's package, above.
  if (!call.receiver && (call.qualified || call.dot != std::string_view::npos) &&
      from.rules != analysis::CallRules::kPythonModules && !from.go) {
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
