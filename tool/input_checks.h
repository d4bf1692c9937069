// What is looked at before and after an input is read.
#pragma once

#include <string>

// True when path is a regular file (symbolic links followed), or cannot be looked at (its open
// then says why); false for a folder, a FIFO, a socket, a device. Found without opening it: a
// FIFO would hold the open until something writes into it.
bool isRegularInput(const char* path);

// Why an input that failed to load cannot be opened for reading: "cannot open: " and the
// system's reason; "" when it can be (its contents failed).
std::string whyNotOpened(const char* path);
