// kestrum-standin: a local chat-completion server for tests and demonstrations.
//
//   kestrum-standin [--port N] [--slots N] [--latency-ms N] [--api-key KEY]
//                   [--faults FILE] [--request-log FILE] [--port-file FILE]
//                   [--no-timings] [--reasoning] [--context-tokens N] [--context-bytes N]
//                   [--openai-refusals] [--bytes-per-token N] [--word-tokens] [--tokenize]
//                   [--cut-prompts] [--no-slots]
//
// Prints "kestrum-standin listening on http://127.0.0.1:PORT/v1" once it accepts requests
// and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "standin.h"

namespace {

using kestrum::standin::Options;

// Exit status 2 marks a command-line error, unlike 1 for a failed start.
int usage(const std::string& why) {
  std::fprintf(
      stderr,
      "kestrum-standin: %s\nusage: kestrum-standin [--port N] [--slots N] [--latency-ms N] "
      "[--api-key KEY] [--faults FILE] [--request-log FILE] [--port-file FILE] "
      "[--no-timings] [--reasoning] [--context-tokens N] [--context-bytes N] [--openai-refusals] "
      "[--bytes-per-token N] [--word-tokens] [--tokenize] [--cut-prompts] [--no-slots]\n",
      why.c_str());
  return 2;
}

// Accepts decimal values from min to 10^9 only. errno is cleared first, so an out-of-range strtoll
// result can be told apart.
bool parseInt(const std::string& s, long long min, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && errno == 0 && out >= min && out <= 1000000000;
}

struct Args {
  Options options;
  std::string portFile;
};

// Returns an empty text on success, else what is wrong.
std::string parseArgs(int argc, char** argv, Args& args) {
  // Each option is either "--name=value" or "--name value"; the flags below take no value.
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "--no-timings") {
      args.options.timings = false;
      continue;
    }
    if (name == "--reasoning") {
      args.options.reasoning = true;
      continue;
    }
    if (name == "--openai-refusals") {
      args.options.openAIRefusals = true;
      continue;
    }
    if (name == "--tokenize") {
      args.options.tokenize = true;
      continue;
    }
    if (name == "--word-tokens") {
      args.options.wordTokens = true;
      continue;
    }
    if (name == "--cut-prompts") {
      args.options.cutPrompts = true;
      continue;
    }
    if (name == "--no-slots") {
      args.options.slotListing = false;
      continue;
    }
    // A value option without "=" takes the next argument, whatever it looks like.
    if (!hasValue) {
      if (i + 1 >= argc) return "missing value for " + name;
      value = argv[++i];
    }
    long long n = 0;
    if (name == "--port") {
      if (!parseInt(value, 0, n) || n > 65535) return "bad port " + value;
      args.options.port = static_cast<int>(n);
    } else if (name == "--slots") {
      if (!parseInt(value, 1, n)) return "bad slot count " + value;
      args.options.slots = static_cast<int>(n);
    } else if (name == "--latency-ms") {
      if (!parseInt(value, 0, n)) return "bad latency " + value;
      args.options.latency = std::chrono::milliseconds(n);
    } else if (name == "--context-tokens") {
      if (!parseInt(value, 0, n)) return "bad context size " + value;
      args.options.contextTokens = n;
    } else if (name == "--bytes-per-token") {
      if (!parseInt(value, 1, n)) return "bad bytes per token " + value;
      args.options.bytesPerToken = n;
    } else if (name == "--context-bytes") {
      if (!parseInt(value, 0, n)) return "bad context size " + value;
      args.options.contextBytes = n;
    } else if (name == "--api-key") {
      args.options.apiKey = value;
    } else if (name == "--faults") {
      // The whole script is read and parsed here, so a bad fault script stops the program before
      // the server starts.
      std::ifstream in(value);
      if (!in) return "cannot read fault script " + value;
      std::stringstream text;
      text << in.rdbuf();
      auto faults = kestrum::standin::parseFaultScript(text.str());
      if (!faults) return faults.error().message();
      args.options.faults = *faults;
    } else if (name == "--request-log") {
      args.options.requestLog = value;
    } else if (name == "--port-file") {
      args.portFile = value;
    } else {
      return "unknown option " + name;
    }
  }
  // An empty string means every argument was accepted.
  return "";
}

} // namespace

int main(int argc, char** argv) {
  Args args;
  if (std::string why = parseArgs(argc, argv, args); !why.empty()) return usage(why);

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads created later inherit this mask, so SIGINT and SIGTERM reach only the sigwait below
  // and cannot stop a worker thread mid-request.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  kestrum::standin::StandIn server(args.options);
  auto port = server.start();
  if (!port) {
    std::fprintf(stderr, "kestrum-standin: %s\n", port.error().message().c_str());
    return 1;
  }
  if (!args.portFile.empty()) {
    // Writing to a temporary name and renaming it means a reader of the port file sees either no
    // file or the complete number.
    std::ofstream out(args.portFile + ".tmp");
    out << *port << "\n";
    out.close();
    std::rename((args.portFile + ".tmp").c_str(), args.portFile.c_str());
  }
  // This line announces readiness. It is flushed because stdout to a pipe is buffered, and a
  // waiting reader would otherwise not see it.
  std::printf("kestrum-standin listening on %s\n", server.baseUrl().c_str());
  std::fflush(stdout);

  int sig = 0;
  // Blocks until one of the blocked stop signals arrives.
  sigwait(&stopSignals, &sig);
  server.stop();
  // The request and connection totals are printed after stop(), so they are final.
  std::fprintf(stderr, "kestrum-standin: %lld requests on %lld connections\n",
               static_cast<long long>(server.requests()),
               static_cast<long long>(server.connections()));
  if (server.refusedForSize() > 0) {
    std::fprintf(stderr, "kestrum-standin: %lld requests refused for their size\n",
                 static_cast<long long>(server.refusedForSize()));
  }
  return 0;
}
