#include <cstdio>

int main() {
    std::puts("Tarvello: the engine is built; the application window is not built yet.");
    return 0;
}
