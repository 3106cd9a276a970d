// Runs the Go peer (tests/interop/base_peer) on a batch of cases: one input line per case,
// one output line back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/go_interop.h"
#include "support/process.h"

namespace kestrum::base {

inline std::string toHex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

inline std::string fromHex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The peer's output lines for `input` given to `command`. Fails the test when the peer does.
inline std::vector<std::string> runPeer(const std::string& peer, const std::string& command,
                                        const std::string& input) {
  testing::ProcessOptions opts;
  opts.input = input;
  const testing::ProcessResult r = testing::runProcess({peer, command}, opts);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    lines.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::vector<std::string> runPeerLines(const std::string& peer, const std::string& command,
                                             const std::vector<std::string>& cases) {
  std::string input;
  for (const std::string& c : cases)
    input += c + "\n";
  std::vector<std::string> out = runPeer(peer, command, input);
  EXPECT_EQ(out.size(), cases.size()) << "peer answered a different number of lines";
  out.resize(cases.size());
  return out;
}

} // namespace kestrum::base
