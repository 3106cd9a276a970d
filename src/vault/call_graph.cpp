/*
 * Builds a Mermaid flowchart of the calls made by one file's functions. GraphBuilder first numbers
 * each entity of the file as a node, then walks every function's callee IDs, resolving them
 * through the plan; callees from other files are labelled with their file. Each distinct
 * caller-to-callee pair is drawn once. Nodes stop at kMaxGraphNodes, and the entities left out are
 * counted in one closing note. mermaidText escapes every label.
 */
#include "vault/call_graph.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

namespace kestrum::vault {
namespace {

class GraphBuilder {
public:
  GraphBuilder(const FilePlan& file, const VaultPlan& plan) : file_(file), plan_(plan) {}

  std::string run() {
    // Numbering the file's own entities first means that, once the cap is reached, callees from
    // elsewhere are dropped before any own entity that fitted.
    for (const records::EntityData* e : file_.entities)
      node(e, false);
    for (const records::EntityData* caller : file_.entities) {
      if (caller->EntityType != "function") continue;
      for (int64_t id : caller->CalleeIDs) {
        const records::EntityData* callee = plan_.entity(id);
        // An ID the plan cannot resolve gets neither a node nor an edge.
        if (!callee) continue;
        const int from = node(caller, false);
        const int to = node(callee, callee->Metadata.Filepath != caller->Metadata.Filepath);
        // An edge needs both ends. The set keeps one copy of a repeated call and orders edges by
        // node number.
        if (from >= 0 && to >= 0) edges_.insert({from, to});
      }
    }
    return text();
  }

private:
  // The node number of `e`, added when there is room; -1 when it is left out.
  int node(const records::EntityData* e, bool elsewhere) {
    if (auto it = ids_.find(e->ID); it != ids_.end()) return it->second;
    // left_ is a set, so an entity that is refused again, such as one called from several places,
    // counts once in the note.
    if (nodes_.size() >= kMaxGraphNodes) {
      left_.insert(e->ID);
      return -1;
    }
    const int id = static_cast<int>(nodes_.size());
    ids_[e->ID] = id;
    std::string label = e->Name;
    // REQUIRES the entity's file path to be a key of plan_.files; at() throws otherwise.
    if (elsewhere) label += " · " + plan_.files.at(e->Metadata.Filepath).label;
    nodes_.push_back(label);
    return id;
  }

  std::string text() const {
    std::string out = "```mermaid\nflowchart LR\n";
    for (size_t i = 0; i < nodes_.size(); ++i) {
      out += fmt::format("  n{}[\"{}\"]\n", i, mermaidText(nodes_[i]));
    }
    for (const auto& [from, to] : edges_)
      out += fmt::format("  n{} --> n{}\n", from, to);
    if (!left_.empty()) {
      out += fmt::format("  more[\"{} more entities not shown\"]\n", left_.size());
    }
    return out + "```\n";
  }

  const FilePlan& file_;
  const VaultPlan& plan_;
  std::map<int64_t, int> ids_;
  std::vector<std::string> nodes_;
  std::set<std::pair<int, int>> edges_;
  std::set<int64_t> left_;
};

} // namespace

std::string mermaidText(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes and DEL become spaces, so a label stays on one line.
    if (byte < 0x20 || byte == 0x7F) {
      out += ' ';
    } else if (std::string_view("\"#<>&`;[]|\\").find(c) != std::string_view::npos) {
      out += fmt::format("#{};", static_cast<int>(byte));
    } else {
      out += c;
    }
  }
  return out;
}

std::string callGraph(const FilePlan& file, const VaultPlan& plan) {
  return GraphBuilder(file, plan).run();
}

} // namespace kestrum::vault
