// Checks shared by the libFuzzer targets and the ordinary replay test: each one feeds a byte
// string to one of the library's untrusted-input entry points and tells what, if anything,
// went wrong beyond a clean failure. Memory faults are left to the sanitizers; these checks
// catch what they cannot see (out-parameters written on failure, inconsistent results,
// a parse that disagrees with the grammar).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzharness {

// Empty when the code under test behaved, else a description of the fault.
using Check = std::string (*)(const uint8_t* data, size_t size);

struct Target {
    const char* name;  // also the folder name under fuzz/regressions and fuzz/seeds
    Check check;
};

// Every target, in the order the run script lists them.
const std::vector<Target>& targets();

std::string checkOptions(const uint8_t* data, size_t size);
std::string checkCommandLine(const uint8_t* data, size_t size);
std::string checkRadiance(const uint8_t* data, size_t size);
std::string checkHdr(const uint8_t* data, size_t size);
std::string checkPng(const uint8_t* data, size_t size);
std::string checkBmp(const uint8_t* data, size_t size);
std::string checkTga(const uint8_t* data, size_t size);
std::string checkJpeg(const uint8_t* data, size_t size);
std::string checkExr(const uint8_t* data, size_t size);
std::string checkTiff(const uint8_t* data, size_t size);

}  // namespace fuzzharness
