// The kit's vector and matrix values as the typed readers fill them: plain values, no ownership.
#pragma once

namespace kit {

struct Vector32 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct Vector64 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Four vectors, stored and read in this order.
struct Matrix32 {
    Vector32 v[4];
};

struct Matrix64 {
    Vector64 v[4];
};

}  // namespace kit
