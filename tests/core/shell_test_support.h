#pragma once
// Small fixtures for the start-up shell's tests: a private temporary folder, an
// environment variable set for one test, a selected operating system for one test.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/os.h"

namespace shell_test {

class TempDir {
public:
    explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string templ = (parent / "tavlin-test-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(templ);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nothing) a variable and puts the old value back afterwards.
class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~EnvVar() { set(old_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

class SelectedOs {
public:
    explicit SelectedOs(platform::Os os) { platform::set_os_for_tests(os); }
    ~SelectedOs() { platform::set_os_for_tests(std::nullopt); }
    SelectedOs(const SelectedOs&) = delete;
    SelectedOs& operator=(const SelectedOs&) = delete;
};

}  // namespace shell_test
