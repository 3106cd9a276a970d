// Stand-in for Abseil's logging header, which Debian 12's Abseil (20220623) lacks: the
// benchmark only needs the macros to parse as expressions. The argument is left unexpanded,
// as the real macros do for the severity names (INFO, FATAL, ...).
#pragma once

namespace absl_log_stand_in {
struct Sink {
  template <typename T> Sink& operator<<(const T&) { return *this; }
};
} // namespace absl_log_stand_in

#define ABSL_LOG(severity) ::absl_log_stand_in::Sink()
#define ABSL_LOG_IF(severity, condition) ((void)(condition), ::absl_log_stand_in::Sink())
#define ABSL_VLOG(level) ::absl_log_stand_in::Sink()
