#pragma once
// Assertions on Result<T> and Status that print the error's text on failure.
// Further context streams in as with any assertion: ASSERT_OK(r) << name;
#include <gtest/gtest.h>

#include "util/result.h"

namespace nodeharbor::test {

template <class T>
::testing::AssertionResult isOk(const char* expression, const Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << result.error().message;
}

}  // namespace nodeharbor::test

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::nodeharbor::test::isOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::nodeharbor::test::isOk, expr)
