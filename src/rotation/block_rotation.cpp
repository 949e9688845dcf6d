// Seeded generation of the block matrices and Walsh signs, and the scalar block rotation.
//
// Everything here is part of the file format: a loaded index regenerates its rotation from the
// stored seed, so the draw order and every float32 rounding below must stay exactly as written.
#include "rotation/block_rotation.h"

#include <math.h>  // ::sinf, ::cosf: the C runtime's single-precision functions

#include <algorithm>
#include <array>
#include <cmath>

#include "rotation/rng.h"
#include "support/checked_math.h"
#include "support/fault.h"

namespace tessaly {
namespace {

constexpr std::size_t MAX_BLOCK_SIZE = 4;
constexpr float TWO_PI_F32 = 6.2831855f;  // float32 nearest to 2*pi, 0x40C90FDB
constexpr float NORM_FLOOR_F32 = 1e-30f;  // 0x0DA24260; keeps a zero draw from dividing by 0

struct UnitQuaternion {
    float a, b, c, d;
};

UnitQuaternion draw_unit_quaternion(RotationRng& rng) {
    const float g0 = rng.standard_normal();
    const float g1 = rng.standard_normal();
    const float g2 = rng.standard_normal();
    const float g3 = rng.standard_normal();
    float norm = std::sqrt(((g0 * g0 + g1 * g1) + g2 * g2) + g3 * g3);
    if (!(norm > NORM_FLOOR_F32)) norm = NORM_FLOOR_F32;
    return {g0 / norm, g1 / norm, g2 / norm, g3 / norm};
}

void write_identity(float* m, std::size_t k) {
    for (std::size_t r = 0; r < k; ++r) m[r * k + r] = 1.0f;
}

void write_planar(float* m, float theta) {
    const float c = ::cosf(theta);
    const float s = ::sinf(theta);
    m[0] = c;
    m[1] = -s;
    m[2] = s;
    m[3] = c;
}

// v -> R v R~ for the rotor R = a + b e12 + c e13 + d e23.
void write_rotor(float* m, const UnitQuaternion& q) {
    const float a = q.a, b = q.b, c = q.c, d = q.d;
    const float aa = a * a, bb = b * b, cc = c * c, dd = d * d;
    m[0] = ((aa + dd) - bb) - cc;
    m[1] = 2.0f * (a * b - c * d);
    m[2] = 2.0f * (b * d + a * c);
    m[3] = -2.0f * (a * b + c * d);
    m[4] = ((aa + cc) - bb) - dd;
    m[5] = 2.0f * (d * a - c * b);
    m[6] = 2.0f * (b * d - a * c);
    m[7] = -2.0f * (c * b + d * a);
    m[8] = ((aa + bb) - cc) - dd;
}

// x -> q x, the Hamilton product with q = a + b i + c j + d k.
void write_quaternion(float* m, const UnitQuaternion& q) {
    const float a = q.a, b = q.b, c = q.c, d = q.d;
    const std::array<float, 16> rows = {a, -b, -c, -d,  //
                                        b, a,  -d, c,   //
                                        c, d,  a,  -b,  //
                                        d, -c, b,  a};
    for (std::size_t i = 0; i < rows.size(); ++i) m[i] = rows[i];
}

}  // namespace

BlockRotation generate_block_rotation(std::uint64_t dim, Rotation kind, std::uint64_t seed) {
    const std::size_t k = block_size(kind);
    const std::uint64_t remainder = dim % k;
    const std::uint64_t blocks = dim / k + (remainder != 0 ? 1 : 0);

    // Every dim the constructor accepts has a rotation, but for the largest ones it cannot be
    // held in memory: a size that does not even fit in 64 bits is out of memory all the same.
    BlockRotation rotation;
    rotation.block_size = k;
    rotation.padded_dim = mul_or_bad_alloc(blocks, k);
    rotation.matrices.assign(mul_or_bad_alloc(rotation.padded_dim, k), 0.0f);

    RotationRng rng(seed);
    for (std::uint64_t block = 0; block < blocks; ++block) {
        float* m = rotation.matrices.data() + block * k * k;
        if (remainder != 0 && block == blocks - 1) {
            // Partial last block: passes its real coordinates through and draws nothing.
            write_identity(m, k);
            continue;
        }
        switch (kind) {
            case Rotation::Planar2:
                write_planar(m, rng.unit_f32() * TWO_PI_F32);
                break;
            case Rotation::Rotor3:
            case Rotation::WalshRotor3:
                write_rotor(m, draw_unit_quaternion(rng));
                break;
            case Rotation::Iso4:
                write_quaternion(m, draw_unit_quaternion(rng));
                break;
        }
    }
    return rotation;
}

std::vector<float> generate_walsh_signs(std::uint64_t dim, std::uint64_t seed) {
    RotationRng rng(seed + WALSH_SEED_OFFSET);
    std::vector<float> signs(dim);
    for (auto& sign : signs) sign = (rng.next_u32() >> 31) != 0 ? 1.0f : -1.0f;
    return signs;
}

namespace {

// Every row of `rows`, block by block: y_r = ((0 + a(r,0)*u0) + a(r,1)*u1) + ..., where a(r, c)
// is M(r, c), or M(c, r) for the transpose.
void rotate_rows(const BlockRotation& rotation, float* rows, std::size_t row_count,
                 bool transpose) {
    const std::size_t k = rotation.block_size;
    if (k == 0 || rotation.padded_dim == 0) return;
    if (k > MAX_BLOCK_SIZE) raise_fault("block rotation with a block size above 4");

    const std::size_t padded_dim = rotation.padded_dim;
    const std::size_t matrix_blocks = rotation.matrices.size() / (k * k);
    const std::size_t blocks = std::min(matrix_blocks, padded_dim / k);
    const std::size_t row_step = transpose ? 1 : k;
    const std::size_t column_step = transpose ? k : 1;

    for (std::size_t row = 0; row < row_count; ++row) {
        float* x = rows + row * padded_dim;
        for (std::size_t block = 0; block < blocks; ++block) {
            const float* m = rotation.matrices.data() + block * k * k;
            float* u = x + block * k;
            std::array<float, MAX_BLOCK_SIZE> y{};
            for (std::size_t r = 0; r < k; ++r) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < k; ++c) {
                    sum = sum + m[r * row_step + c * column_step] * u[c];
                }
                y[r] = sum;
            }
            for (std::size_t r = 0; r < k; ++r) u[r] = y[r];
        }
    }
}

}  // namespace

void apply_block_rotation(const BlockRotation& rotation, float* rows, std::size_t row_count) {
    rotate_rows(rotation, rows, row_count, false);
}

void apply_inverse_block_rotation(const BlockRotation& rotation, float* rows,
                                  std::size_t row_count) {
    rotate_rows(rotation, rows, row_count, true);
}

}  // namespace tessaly
