#include "tool/blend.h"

int main(int argc, char** argv) {
    return runBlend(argc, argv);
}
