#include "pipeline/progress.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace kestrum::pipeline {
namespace {

constexpr std::chrono::milliseconds kTickPeriod{2000};

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Prints one progress line per tick until the signal is given.
void displayTask(Documenter& d, ProgressSignal& signal, std::chrono::milliseconds period) {
  auto nextTick = std::chrono::steady_clock::now() + period;
  std::unique_lock<std::mutex> wait(signal.mu);
  while (!signal.cv.wait_until(wait, nextTick, [&] { return signal.stopped; })) {
    nextTick += period;
    wait.unlock();
    std::string line;
    {
      Documenter::Lock lock(d);
      line = progressLine(d.progressName, d.completed, d.total);
    }
    // Drawn through the logger, which keeps it below the records it writes meanwhile.
    if (!line.empty()) base::setStatusLine(std::string_view(line).substr(1));
    wait.lock();
  }
}

// Takes the running display's signal out of the Documenter and gives it.
void stopDisplay(Documenter& d) {
  std::shared_ptr<ProgressSignal> signal;
  {
    Documenter::Lock lock(d);
    signal = std::exchange(d.progressDone, nullptr);
  }
  if (signal == nullptr) return;
  signal->give();
  if (signal->display.joinable()) signal->display.join();
}

} // namespace

ProgressSignal::~ProgressSignal() {
  give();
  if (display.joinable()) display.join();
}

void ProgressSignal::give() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
  }
  cv.notify_all();
}

std::string progressLine(const std::string& name, int64_t completed, int64_t total) {
  if (total <= 0) return "";
  const double percent = static_cast<double>(completed) / static_cast<double>(total) * 100;
  return fmt::format("\r{:<20} [{}/{}] {:5.1f}%   ", name, completed, total, percent);
}

void startProgressWithPeriod(Documenter& d, const std::string& name,
                             std::chrono::milliseconds period) {
  stopDisplay(d);
  auto signal = std::make_shared<ProgressSignal>();
  int64_t total = 0;
  {
    Documenter::Lock lock(d);
    d.progressName = name;
    d.progressDone = signal;
    total = d.total;
  }
  writeStderr(fmt::format("Starting {} [Total Items: {}]...\n", name, total));
  if (!stderrIsTerminal()) return;
  // The display thread is owned by the signal, which the Documenter holds until StopProgress.
  signal->display = std::thread(displayTask, std::ref(d), std::ref(*signal), period);
}

void StartProgress(Documenter& d, const std::string& name) {
  startProgressWithPeriod(d, name, kTickPeriod);
}

void StopProgress(Documenter& d) {
  stopDisplay(d);
  base::endStatusLine(true);
}

} // namespace kestrum::pipeline
