// Errors of failed system calls, worded as Go's os package words them ("open x: no such file
// or directory"), which is how every part of the program reports them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrum::base {

// The reason for errno `err`: the C library's text with its first letter in lower case, as
// Go's error table gives it; a text that opens with an acronym ("RFS specific error") keeps
// its capitals there too.
std::string errnoText(int err);

// "OP PATH: reason".
Error sysError(std::string_view op, std::string_view path, int err);

} // namespace kestrum::base
