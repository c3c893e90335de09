/*
 * Checks how a broker error joins its message with an optional cause, and that an execution result
 * succeeds only on exit code zero. A cause is appended after ": " in what(), while Message() keeps
 * the bare message.
 */
#include "model/broker_error.h"

#include <gtest/gtest.h>

#include "model/execution_result.h"

namespace halvern::model {
namespace {

TEST(BrokerErrorTest, TextIsMessageAloneOrMessageAndCause) {
  const BrokerError plain("Failed", Status::Fail, ErrorReason::CommandExecution);
  EXPECT_STREQ(plain.what(), "Failed");
  // Without a cause there is a null pointer, so callers must test it before use.
  EXPECT_EQ(plain.Unwrap(), nullptr);

  const BrokerError wrapped("Failed", Status::Fail, ErrorReason::Bootstrap, util::Error("boom"));
  EXPECT_STREQ(wrapped.what(), "Failed: boom");
  EXPECT_EQ(wrapped.Message(), "Failed");
  EXPECT_EQ(wrapped.Status(), Status::Fail);
  EXPECT_EQ(wrapped.Reason(), ErrorReason::Bootstrap);
  ASSERT_NE(wrapped.Unwrap(), nullptr);
  EXPECT_EQ(wrapped.Unwrap()->Text(), "boom");
}

TEST(BrokerErrorTest, CaughtAsStdExceptionAndConvertedToErrorValue) {
  try {
    // The cause is itself a wrapped error, so the text has three parts.
    throw BrokerError(
        "Outer", Status::Fail, ErrorReason::CommandExecution,
        util::Error::Wrap("middle", util::Error("deadline", util::ErrorKind::DeadlineExceeded)));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Outer: middle: deadline");
    const auto err = dynamic_cast<const BrokerError&>(e).ToError();
    EXPECT_EQ(err.Text(), "Outer: middle: deadline");
    // The kind set on the innermost error is still found after wrapping, throwing and conversion.
    EXPECT_TRUE(err.Is(util::ErrorKind::DeadlineExceeded));
  }
}

TEST(ExecutionResultTest, SuccessMeansExitCodeZero) {
  EXPECT_TRUE(ExecutionResult{}.Success());
  // Negative codes count as failure too.
  EXPECT_FALSE(ExecutionResult{.exitCode = -1}.Success());
  EXPECT_FALSE(ExecutionResult{.exitCode = 2}.Success());
}

}  // namespace
}  // namespace halvern::model
