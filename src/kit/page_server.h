#pragma once
// The loopback HTTP server that feeds a window its page: the platform's loopback server
// (127.0.0.1 at a free port, one thread for all connections, so none waits behind a silent
// or slow one), answering only requests addressed to 127.0.0.1:PORT or localhost:PORT,
// files only from below its root folder, Content-Type from the process-wide MIME table at
// request time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kit {

class PageServer {
public:
    // Serves the files below `root`.
    static std::unique_ptr<PageServer> for_folder(const std::filesystem::path& root);
    // Serves `html` at "/" and nothing else; its own port gives the page an origin of its own.
    static std::unique_ptr<PageServer> for_html(std::string html);

    ~PageServer();  // stops serving: open connections are closed
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // The URL of a path below the root ("" or "index.html" ...), percent-encoded.
    std::string url_for(const std::string& relative_path) const;

    struct State;

private:
    explicit PageServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace kit
