// The kit's standard-error writer: masked text, and a closed pipe survived.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "kit/kit.h"
#include "kit/log.h"

namespace {

// Runs `body` with standard error going into a pipe and returns what it wrote.
std::string capture_stderr(const std::function<void()>& body) {
    // Points descriptor 2 at the pipe's write end and closes the spare write end. After stderr is
    // restored, no writer is left, so the reads below end at end of file.
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // Nothing reads the pipe while body runs, so body must write less than the pipe's buffer or
    // its write blocks.
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out;
    char buf[4096];
    // read returns 0 only once every write end is closed, which restoring stderr has done.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

TEST(KitStderr, ARefusedNavigationsTokenNeverReachesStandardErrorUnmasked) {
    const std::string url = "https://sign-in.example/cb?code=S3CRET-code&state=xyz#id_token=S3CRET-jwt";
    // The program's own redactor, once installed, decides.
    kit::set_stderr_redactor([](std::string_view text) {
        std::string out(text);
        // Replaces each six-letter S3CRET with <masked>. The replacement holds no S3CRET, so
        // searching from the start again ends.
        for (std::size_t at; (at = out.find("S3CRET")) != std::string::npos;) out.replace(at, 6, "<masked>");
        return out;
    });
    std::string written = capture_stderr([&] { kit::report_external_navigation(url); });
    EXPECT_EQ(written.find("S3CRET"), std::string::npos) << written;
    // Only the start of the line is pinned, up to the first masked value.
    EXPECT_NE(written.find("[kit] INFO refused navigation to another origin: https://sign-in.example/cb?code=<masked>"),
              std::string::npos)
        << written;

    // Without one, the kit masks every query and fragment value itself; so too when the
    // installed one fails.
    kit::set_stderr_redactor(nullptr);
    written = capture_stderr([&] { kit::report_external_navigation(url); });
    // Keys stay and each value in the query and fragment becomes ***, for example code=S3CRET-code
    // becomes code=***.
    EXPECT_EQ(written, "[kit] INFO refused navigation to another origin: "
                       "https://sign-in.example/cb?code=***&state=***#id_token=***\n");
    // A redactor that throws falls back to the default masking. The second argument is written on
    // its own line.
    kit::set_stderr_redactor([](std::string_view) -> std::string { throw std::runtime_error("broken"); });
    written = capture_stderr([&] { kit::logger().error("failed", "at https://x.example/?token=S3CRET"); });
    EXPECT_EQ(written, "[kit] ERROR failed\nat https://x.example/?token=***\n");
    kit::set_stderr_redactor(nullptr);
}

// An empty value is still masked (b=), a key with no '=' is kept (c), and ';' separates values as
// '&' does. A space or a line break ends the masked span, and a value runs up to the next '&' even
// when it holds '='.
TEST(KitStderr, DefaultMaskingCases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"no url here, a=b", "no url here, a=b"},
        {"http://h/p?a=1&b=&c", "http://h/p?a=***&b=***&c"},
        {"http://h/p#x=1;y=2 then k=v", "http://h/p#x=***;y=*** then k=v"},
        {"first?t=1\nsecond?t=2 third=3", "first?t=***\nsecond?t=*** third=3"},
        {"http://h/p?q=a=b=c&d=1", "http://h/p?q=***&d=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(kit::mask_query_values(c.in), c.out) << c.in;
}

// SIGPIPE is reset to its default, so a write to the pipe with no reader would end the child. The
// child ends with code 0 only if all three errors pass; 3 means the pipe could not be made.
TEST(KitStderrDeathTest, AStandardErrorPipeWithoutAReaderDoesNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(3);
            ::close(fds[0]);
            ::dup2(fds[1], STDERR_FILENO);
            for (int i = 0; i < 3; ++i) kit::logger().error("nobody reads this");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
