// One install of a package in a process of its own, for the kill test: install_child <data> <prefix> <package>
// <step>. Kills itself with SIGKILL when the install reaches <step> ("-": never); exits 0 after the install, 1
// when it was refused.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "desktop/updater/install.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string kill_at = argv[4];
    const std::filesystem::path prefix = argv[2];
    desktop::updater::InstallTree tree{prefix, prefix / "bin/vartel-connect"};
    const int package = ::open(argv[3], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (package < 0) return 1;
    auto done = desktop::updater::install_package(package, tree, argv[1], {}, [&](std::string_view step) {
        if (step == kill_at) ::raise(SIGKILL);
    });
    if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return done ? 0 : 1;
}
