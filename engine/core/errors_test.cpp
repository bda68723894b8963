/*
 * Checks the message fallback, the text of a chain of causes and the mapping from exceptions to
 * codes.
 */
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <new>

namespace {

TEST(Errors, CodeMessageAndCauseChain) {
  errors::Error plain("timeout");
  EXPECT_EQ(plain.code(), "timeout");
  EXPECT_STREQ(plain.what(), "timeout");
  EXPECT_FALSE(plain.cause());

  auto inner = std::make_exception_ptr(std::runtime_error("disk gone"));
  errors::Error middle("io_error", "cannot read model", inner);
  // The empty message falls back to the code, so the description starts with "model_unavailable".
  // The copy of middle keeps its own cause, which supplies "disk gone".
  errors::Error outer("model_unavailable", "", std::make_exception_ptr(middle));
  EXPECT_EQ(outer.code(), "model_unavailable");
  EXPECT_EQ(errors::describe(outer), "model_unavailable: cannot read model: disk gone");
  EXPECT_TRUE(outer.cause());
}

TEST(Errors, CodeOf) {
  EXPECT_EQ(errors::code_of(errors::Error("not_found")), "not_found");
  EXPECT_EQ(errors::code_of(std::bad_alloc()), "out_of_memory");
  EXPECT_EQ(errors::code_of(std::runtime_error("x")), "internal_error");
  EXPECT_EQ(errors::code_of(std::runtime_error("x"), "generic"), "generic");
}

}  // namespace
