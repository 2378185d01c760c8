// Console host of the relay (being built).
#include "endpoints.h"
#include <cstdio>
int main() { printf("Velloran Relay %s\n", VL_VERSION); return 0; }
