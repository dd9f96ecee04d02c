// Entry of the desktop agent. The shell, engine and window are wired in here as they are built.
#include <cstdio>

int main() {
    std::puts("Vartel Rorizar");
    return 0;
}
