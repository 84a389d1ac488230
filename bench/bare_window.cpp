// The baseline of the launch benchmark: a bare kit window on the same page from the same
// build, with nothing of the program's start-up around it. Appends "page loaded" to the
// file named by its second argument at the first load, then keeps running until killed.
#include <fstream>
#include <iostream>
#include <string>

#include "kit/kit.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bare_window <index.html> <marker file>\n";
        return 2;
    }
    std::string marker = argv[2];
    kit::WindowOptions options;
    options.title = "Bare window";
    options.url = argv[1];
    options.width = 980;
    options.height = 760;
    auto window = kit::current().create_window(options);
    window->on_loaded([marker](kit::Window&) { std::ofstream(marker, std::ios::app) << "page loaded\n"; });
    kit::current().start();
    return 0;
}
