// Stand-in for Abseil's check header (see absl_log.h beside it).
#pragma once

#include "absl/log/absl_log.h"

// Evaluates the condition once and discards it, so no check ever fails; the returned Sink lets a
// streamed message after the macro still compile.
#define ABSL_CHECK(condition) ((void)(condition), ::absl_log_stand_in::Sink())
// Each comparison is evaluated and discarded like ABSL_CHECK; writing (a)op(b) puts the operator
// between the parenthesised operands after expansion.
#define ABSL_CHECK_OP_STAND_IN(a, op, b) ((void)((a)op(b)), ::absl_log_stand_in::Sink())
#define ABSL_CHECK_EQ(a, b) ABSL_CHECK_OP_STAND_IN(a, ==, b)
#define ABSL_CHECK_NE(a, b) ABSL_CHECK_OP_STAND_IN(a, !=, b)
#define ABSL_CHECK_LT(a, b) ABSL_CHECK_OP_STAND_IN(a, <, b)
#define ABSL_CHECK_LE(a, b) ABSL_CHECK_OP_STAND_IN(a, <=, b)
#define ABSL_CHECK_GT(a, b) ABSL_CHECK_OP_STAND_IN(a, >, b)
#define ABSL_CHECK_GE(a, b) ABSL_CHECK_OP_STAND_IN(a, >=, b)
// The debug forms expand to the same expressions, so they behave the same in every build.
#define ABSL_DCHECK(condition) ABSL_CHECK(condition)
#define ABSL_DCHECK_EQ(a, b) ABSL_CHECK_EQ(a, b)
#define ABSL_DCHECK_NE(a, b) ABSL_CHECK_NE(a, b)
#define ABSL_DCHECK_LT(a, b) ABSL_CHECK_LT(a, b)
#define ABSL_DCHECK_LE(a, b) ABSL_CHECK_LE(a, b)
#define ABSL_DCHECK_GT(a, b) ABSL_CHECK_GT(a, b)
#define ABSL_DCHECK_GE(a, b) ABSL_CHECK_GE(a, b)
