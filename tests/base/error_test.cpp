/*
 * Checks the error types of base/error.h: describe_error renders an exception as its type name
 * followed by its message quoted like a repr, raise_errno picks the error subclass from an errno
 * value and builds a system-style message, and each subclass stays catchable through its parents.
 * Most checks go through description_of, so each description is taken from a live, thrown
 * exception.
 */
#include "base/error.h"

#include <cerrno>
#include <new>

#include <gtest/gtest.h>

namespace {

// Runs raise and returns describe_error of whatever std::exception it throws, or "nothing raised"
// when it returns normally; a throw of anything not derived from std::exception passes through.
template <typename F>
std::string description_of(F&& raise) {
    try {
        raise();
    } catch (const std::exception& e) {
        return base::describe_error(e);
    }
    return "nothing raised";
}

TEST(Error, DescriptionIsTypeNameAndQuotedMessage) {
    EXPECT_EQ(description_of([] { throw base::ValueError("bad value"); }), "ValueError('bad value')");
    // An empty message leaves the parentheses empty rather than holding a pair of quotes.
    EXPECT_EQ(description_of([] { throw base::ValueError(""); }), "ValueError()");
    EXPECT_EQ(description_of([] { throw base::KeyError("x"); }), "KeyError('x')");
    // A message holding a single quote is wrapped in double quotes instead, and its newline shows
    // as a backslash and n.
    EXPECT_EQ(description_of([] { throw base::RuntimeError("it's\nbroken"); }), "RuntimeError(\"it's\\nbroken\")");
    EXPECT_EQ(description_of([] { throw base::TimeoutError("slow"); }), "TimeoutError('slow')");
    EXPECT_EQ(description_of([] { throw base::TypeError("t"); }), "TypeError('t')");
    EXPECT_EQ(description_of([] { throw base::OSError("plain"); }), "OSError('plain')");
    // Standard exceptions map too: bad_alloc becomes MemoryError with no message, any other
    // std::exception the generic Exception.
    EXPECT_EQ(description_of([] { throw std::bad_alloc(); }), "MemoryError()");
    EXPECT_EQ(description_of([] { throw std::logic_error("other"); }), "Exception('other')");
}

TEST(Error, ErrnoPicksTheKindAndReadsLikeTheSystem) {
    struct Case {
        int err;
        std::string description;
        std::string message;
    };
    const Case cases[] = {
        {ENOENT, "FileNotFoundError(2, 'No such file or directory')", "[Errno 2] No such file or directory"},
        {EACCES, "PermissionError(13, 'Permission denied')", "[Errno 13] Permission denied"},
        {EPERM, "PermissionError(1, 'Operation not permitted')", "[Errno 1] Operation not permitted"},
        {EEXIST, "FileExistsError(17, 'File exists')", "[Errno 17] File exists"},
        {EIO, "OSError(5, 'Input/output error')", "[Errno 5] Input/output error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(description_of([&] { base::OSError::raise_errno(c.err); }), c.description);
        try {
            base::OSError::raise_errno(c.err);
        } catch (const base::OSError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.error_number(), c.err);
        }
    }
    EXPECT_THROW(base::OSError::raise_errno(ENOENT), base::FileNotFoundError);
    EXPECT_THROW(base::OSError::raise_errno(EACCES), base::PermissionError);
    // A path given to raise_errno is appended quoted to what(), while the description keeps only
    // the number and the system text.
    try {
        base::OSError::raise_errno(ENOENT, "/no/such");
    } catch (const base::FileNotFoundError& e) {
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/no/such'");
        EXPECT_EQ(base::describe_error(e), "FileNotFoundError(2, 'No such file or directory')");
        EXPECT_EQ(base::error_type_name(e), "FileNotFoundError");
    }
}

TEST(Error, SubclassesStayCatchableAsTheirParents) {
    EXPECT_THROW(throw base::FileNotFoundError("x"), base::OSError);
    EXPECT_THROW(throw base::KeyError("x"), base::Error);
    try {
        throw base::PermissionError("denied");
    } catch (const base::Error& e) {
        EXPECT_EQ(e.type_name(), "PermissionError");
        EXPECT_STREQ(e.what(), "denied");
    }
}

}  // namespace
