#include <cstdio>
int main() { std::puts("brenvik " BRENVIK_VERSION); }
