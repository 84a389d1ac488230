// The program as built, but pinning the RFC 8032 test key as its manifest key, so that a
// launch test can offer it a signed update and reach the update's progress window. The
// program itself trusts no such key; everything after the key is its own start-up.
#include <csignal>
#include <string>

#include "core/update/internal/updater.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    static const char TEST_KEY[] =
        "\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a\x0e\xe1\x72\xf3\xda\xa6\x23"
        "\x25\xaf\x02\x1a\x68\xf7\x07\x51\x1a";
    core::update::change_seams([](core::update::Seams& s) { s.manifest_key = std::string(TEST_KEY, 32); });
    shell::startup::run(argc, argv);
}
