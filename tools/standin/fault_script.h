// The fault script of the stand-in: what the n-th chat request gets instead of a normal
// answer. One fault per line, taken in order; requests beyond the script are answered
// normally. Blank lines and text after "#" are ignored; "3x FAULT" repeats a line.
//
//   ok                       a normal answer
//   status CODE [BODY...]    that status with BODY (default: a JSON error object)
//   context                  400 with llama.cpp's context-size error body
//   blank                    200 whose content is only white space
//   malformed                200 whose body is not JSON
//   empty-choices            200 with "choices": []
//   reasoning-only           200 with reasoning_content and an empty content
//   invalid-utf8             200 whose content holds bytes that are not UTF-8
//   huge BYTES               200 with an answer of BYTES bytes
//   delay MS                 a normal answer after MS more milliseconds
//   close-mid-body           headers and part of the body, then the connection closes
//   stall-mid-body           headers and part of the body, then nothing until shutdown
//   hang                     no reply at all until shutdown
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrum::standin {

struct Fault {
  enum class Kind {
    kOk,
    kStatus,
    kContext,
    kBlank,
    kMalformed,
    kEmptyChoices,
    kReasoningOnly,
    kInvalidUtf8,
    kHuge,
    kDelay,
    kCloseMidBody,
    kStallMidBody,
    kHang
  };
  Kind kind = Kind::kOk;
  int status = 0;     // kStatus
  std::string body;   // kStatus, when given
  int64_t amount = 0; // kHuge: bytes; kDelay: milliseconds
};

Result<std::vector<Fault>> parseFaultScript(std::string_view text);

} // namespace kestrum::standin
