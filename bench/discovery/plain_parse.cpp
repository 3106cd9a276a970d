// The floor of a tree-sitter extractor: read each file, parse it, walk the whole tree once
// with a cursor, free the tree. Nothing is extracted or kept. The files are taken in batches
// of ten by a fixed number of threads, as the discovery stage takes them.
//
//   plain_parse_bench -j THREADS LIST_FILE
//
// LIST_FILE holds one path a line. A path's language follows the same extension table as the
// discovery stage (".c" is C; ".h", ".cc", ".cpp", ".cxx", ".cu", ".cuh", ".hpp" are C++;
// ".go" is Go); other paths are counted as skipped.
#include <tree_sitter/api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" const TSLanguage* tree_sitter_c();
extern "C" const TSLanguage* tree_sitter_cpp();
extern "C" const TSLanguage* tree_sitter_go();

namespace {

constexpr size_t kBatchSize = 10;

enum Lang { kC, kCpp, kGo, kNone };

Lang languageOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kNone;
  const std::string_view ext = name.substr(dot);
  if (ext == ".c") return kC;
  if (ext == ".go") return kGo;
  for (std::string_view e : {".h", ".cc", ".cpp", ".cxx", ".cu", ".cuh", ".hpp"}) {
    if (ext == e) return kCpp;
  }
  return kNone;
}

struct Totals {
  std::atomic<uint64_t> files{0}, bytes{0}, nodes{0}, skipped{0}, failed{0};
};

uint64_t walkOnce(TSNode root) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  uint64_t nodes = 1;
  for (;;) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      ++nodes;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return nodes;
      }
    }
    ++nodes;
  }
}

void parseOne(TSParser* parsers[3], const std::string& path, Totals& totals) {
  const Lang lang = languageOf(path);
  if (lang == kNone) {
    ++totals.skipped;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    ++totals.failed;
    return;
  }
  TSTree* tree =
      ts_parser_parse_string(parsers[lang], nullptr, content.data(), uint32_t(content.size()));
  if (tree == nullptr) {
    ts_parser_reset(parsers[lang]);
    ++totals.failed;
    return;
  }
  totals.nodes += walkOnce(ts_tree_root_node(tree));
  ts_tree_delete(tree);
  ++totals.files;
  totals.bytes += content.size();
}

void worker(const std::vector<std::string>& paths, std::atomic<size_t>& next, Totals& totals) {
  TSParser* parsers[3] = {ts_parser_new(), ts_parser_new(), ts_parser_new()};
  ts_parser_set_language(parsers[kC], tree_sitter_c());
  ts_parser_set_language(parsers[kCpp], tree_sitter_cpp());
  ts_parser_set_language(parsers[kGo], tree_sitter_go());
  for (;;) {
    const size_t begin = next.fetch_add(kBatchSize);
    if (begin >= paths.size()) break;
    const size_t end = std::min(paths.size(), begin + kBatchSize);
    for (size_t i = begin; i < end; ++i)
      parseOne(parsers, paths[i], totals);
  }
  for (TSParser* p : parsers)
    ts_parser_delete(p);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "-j") {
    std::fprintf(stderr, "usage: %s -j THREADS LIST_FILE\n", argv[0]);
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[2]));
  std::ifstream list(argv[3]);
  if (!list) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  std::vector<std::string> paths;
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  Totals totals;
  std::atomic<size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] { worker(paths, next, totals); });
  for (auto& t : pool)
    t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("plain parse: threads=%d files=%llu bytes=%llu nodes=%llu skipped=%llu failed=%llu "
              "seconds=%.3f\n",
              threads, (unsigned long long)totals.files.load(),
              (unsigned long long)totals.bytes.load(), (unsigned long long)totals.nodes.load(),
              (unsigned long long)totals.skipped.load(), (unsigned long long)totals.failed.load(),
              seconds);
  return totals.failed.load() == 0 ? 0 : 1;
}
