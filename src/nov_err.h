// Texts for the socket library's error numbers.
#pragma once
#include <cstdint>

const char *nov_err(int16_t err);
