/*
 * Hands the command line to runBlend and returns its result as exit status.
 */
#include "tool/blend.h"

int main(int argc, char** argv) {
    return tvx::tool::runBlend(argc, argv);
}
