#pragma once
// GoogleTest checks for the core's exceptions, which are thrown as pointers to new
// objects. Each check takes ownership of the caught pointer so nothing leaks.
#include <exception>
#include <memory>

#include <gtest/gtest.h>

namespace quillmartest {

// Runs `action` and returns the exception pointer it threw (owned), or null.
template <typename Action>
std::unique_ptr<std::exception> caughtPointer(Action&& action) {
    try {
        action();
    } catch (std::exception* e) {
        return std::unique_ptr<std::exception>(e);
    }
    return nullptr;
}

template <typename Expected, typename Action>
::testing::AssertionResult throwsPointer(Action&& action, const char* text) {
    std::unique_ptr<std::exception> thrown = caughtPointer(action);
    if (!thrown) {
        return ::testing::AssertionFailure() << text << " threw nothing";
    }
    if (dynamic_cast<Expected*>(thrown.get()) == nullptr) {
        return ::testing::AssertionFailure() << text << " threw another exception: " << thrown->what();
    }
    return ::testing::AssertionSuccess();
}

template <typename Action>
::testing::AssertionResult throwsNoPointer(Action&& action, const char* text) {
    std::unique_ptr<std::exception> thrown = caughtPointer(action);
    if (thrown) {
        return ::testing::AssertionFailure() << text << " threw: " << thrown->what();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace quillmartest

// The statement must throw `new ExceptionType(...)` (or a subclass).
#define EXPECT_THROWS_PTR(statement, ExceptionType) \
    EXPECT_TRUE(::quillmartest::throwsPointer<ExceptionType>([&]() { statement; }, #statement))
#define ASSERT_THROWS_PTR(statement, ExceptionType) \
    ASSERT_TRUE(::quillmartest::throwsPointer<ExceptionType>([&]() { statement; }, #statement))

// The statement must throw nothing (a thrown pointer is deleted and reported).
#define EXPECT_NO_THROW_PTR(statement) \
    EXPECT_TRUE(::quillmartest::throwsNoPointer([&]() { statement; }, #statement))
