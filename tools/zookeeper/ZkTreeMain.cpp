// orbel-zk-tree: edits the znode tree of a ZooKeeper server (see tools/README.md).

#include <cstring>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZkTree.hpp"

namespace {

constexpr const char* usageText =
    "usage: orbel-zk-tree --server HOST:PORT [--timeout MS] COMMAND\n"
    "commands:\n"
    "  set PATH DATA   create PATH (and parents) or replace its data; DATA '-' reads standard input\n"
    "  mkdir PATH      create PATH and parents with empty data\n"
    "  delete PATH     delete PATH and everything below it\n"
    "  get PATH        print the data of PATH\n"
    "  ls PATH         print the children of PATH, one a line\n";

// Status 2 marks a malformed command line, while 1 stands for a failed operation or, under get, a
// missing znode.
int usage() {
    std::cerr << usageText;
    return 2;
}

}  // namespace

// Options may stand before, between or after the command words, since whatever is not recognised
// as an option is collected in order into `words`. The session opens only once the word count
// fits.
int main(int argc, char** argv) {
    std::string server;
    long timeoutMs = 10000;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option in last place has no value to take, so it lands in `words`: `ls / --timeout`
        // gives three words and fails the count check.
        if ((arg == "--server" || arg == "-s") && i + 1 < argc) {
            server = argv[++i];
        } else if (arg == "--timeout" && i + 1 < argc) {
            // Text without leading digits parses as 0, which the check after the loop rejects;
            // `500x` passes as 500.
            timeoutMs = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usageText;
            return 0;
        } else {
            words.push_back(arg);
        }
    }
    // Must come before the references below, which index the first two words.
    if (server.empty() || words.size() < 2 || timeoutMs <= 0) {
        return usage();
    }
    const std::string& command = words[0];
    const std::string& path = words[1];
    const std::size_t wanted = command == "set" ? 3 : 2;
    if (words.size() != wanted) {
        return usage();
    }
    try {
        OrbelZkTree::Session session(server, std::chrono::milliseconds(timeoutMs));
        if (command == "set") {
            std::string data = words[2];
            if (data == "-") {
                // Stream buffer iterators skip no whitespace, so `echo hi` piped in stores three
                // bytes, newline included.
                data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            }
            session.set(path, data);
        } else if (command == "mkdir") {
            session.mkdir(path);
        } else if (command == "delete") {
            session.remove(path);
        } else if (command == "get") {
            auto data = session.get(path);
            // Only an absent znode ends here; one with empty data prints a bare newline and
            // returns 0.
            if (!data) {
                std::cerr << "orbel-zk-tree: " << path << " does not exist\n";
                return 1;
            }
            std::cout << *data << '\n';
        } else if (command == "ls") {
            for (const auto& child : session.children(path)) {
                std::cout << child << '\n';
            }
        } else {
            // Reached by an unknown command with exactly one argument, after the session has
            // connected.
            return usage();
        }
    } catch (const std::exception& error) {
        std::cerr << "orbel-zk-tree: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
