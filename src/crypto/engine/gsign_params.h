// GOST R 34.10-2001 curve parameter sets known to the engine.
#pragma once

#include <cstdint>

struct orvo_gsign_paramset {
    std::int32_t id;
    const char* a;
    const char* b;
    const char* p;
    const char* q;
    const char* x;
    const char* y;
};

// Rows in id order, ended by a row whose id is 0.
extern const orvo_gsign_paramset gs01_paramset[];

// The row for id 1..10, or nullptr.
const orvo_gsign_paramset* orvo_gsign_find_paramset(int id);
