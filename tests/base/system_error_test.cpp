/*
 * Checks that errnoText turns errno values into Go-style lower-case messages, and that sysError
 * prefixes such a message with the operation and the path.
 */
#include "base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrum::base {
namespace {

TEST(ErrnoText, LowerCasesTheFirstLetterAsGoDoes) {
  struct Case {
    int err;
    const char* want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EIO, "input/output error"}, // only the first letter changes
      {ELOOP, "too many levels of symbolic links"},
      {EDOTDOT, "RFS specific error"}, // an opening acronym keeps its capitals
  };
  for (const Case& c : cases)
    EXPECT_EQ(errnoText(c.err), c.want) << "errno " << c.err;
}

TEST(SysError, NamesTheOperationAndThePath) {
  // The path goes in as given, spaces included and unquoted, followed by a colon and the errno
  // text.
  EXPECT_EQ(sysError("open", "a b/c.go", ENOENT).message(),
            "open a b/c.go: no such file or directory");
  EXPECT_EQ(sysError("rename", "x.tmp x", EXDEV).message(),
            "rename x.tmp x: invalid cross-device link");
}

} // namespace
} // namespace kestrum::base
