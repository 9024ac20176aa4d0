#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Tarvello/DudarEzedu/Network/DudarEzeduTensor.h"

namespace tarvello {

// Where a parameter of the network lives: its flat key and the module names on
// the way to it, for the loader's messages.
struct DudarEzeduParameterSlot {
    DudarEzeduParameter* parameter = nullptr;
    std::string moduleName;
};
using DudarEzeduParameterTable = std::map<std::string, DudarEzeduParameterSlot>;

struct DudarEzeduLinear {
    DudarEzeduParameter weight;
    DudarEzeduParameter bias;
    std::int64_t inputWidth = 0;
    std::int64_t outputWidth = 0;
    bool hasBias = true;

    DudarEzeduLinear(std::int64_t in, std::int64_t out, bool withBias);
    void apply(const float* x, std::int64_t rows, float* y) const;
    void registerIn(DudarEzeduParameterTable& table, const std::string& prefix);
};

struct RoFormerRMSNorm {
    DudarEzeduParameter gamma;
    std::int64_t width = 0;

    explicit RoFormerRMSNorm(std::int64_t width);
    void apply(const float* x, std::int64_t rows, float* y) const;
    void registerIn(DudarEzeduParameterTable& table, const std::string& prefix);
};

struct RotaryEmbedding {
    DudarEzeduParameter freqs;

    // cos and sin of every position's angles, [S, D / 2] each.
    struct Table {
        std::vector<float> cosines, sines;
    };

    explicit RotaryEmbedding(std::int64_t dimHead);
    Table table(std::int64_t s, std::int64_t dimHead) const;
    // a is [N, S, H, D]; positions count along S.
    void apply(float* a, std::int64_t n, std::int64_t s, std::int64_t heads, std::int64_t dimHead) const;
    // Rows [first, first + count) of such an array, at a[0]; row r sits at position r mod S.
    static void rotateRows(float* a, std::int64_t first, std::int64_t count, std::int64_t s, std::int64_t heads,
                           std::int64_t dimHead, const Table& table);
};

// The rows of N sequences of S positions, [N, S, dim], within an array that
// holds them in that order, or (with `across`) as [N / across, S, across, dim]:
// the band-split layout attended across time, read where it lies instead of
// being copied out and back.
struct RoFormerRows {
    std::int64_t n = 0, s = 0, across = 0;

    std::int64_t count() const { return n * s; }
    bool inOrder() const { return across == 0; }
    // Where row r (sequence r / S, position r mod S) lies.
    std::int64_t at(std::int64_t r) const {
        if (inOrder()) return r;
        const std::int64_t sequence = r / s, position = r % s;
        return (sequence / across * s + position) * across + sequence % across;
    }
};

struct RoFormerAttention {
    RoFormerRMSNorm norm;
    RotaryEmbedding rotaryEmbed;
    DudarEzeduLinear toQ, toK, toV, toGates, toOut;
    std::int64_t numHeads = 0;
    std::int64_t dimHead = 0;
    float scale = 0;

    RoFormerAttention(std::int64_t dim, std::int64_t heads, std::int64_t dimHead);
    // The gated heads' outputs for the rows of x, [N, S, heads * dimHead] in
    // sequence order: what the output projection takes.
    DudarEzeduFloats headOutputs(const DudarEzeduFloats& x, const RoFormerRows& rows) const;
    void registerIn(DudarEzeduParameterTable& table, const std::string& prefix);
};

struct RoFormerFFN {
    RoFormerRMSNorm norm;
    DudarEzeduLinear inner, outer;

    // Applied by the transformer, row block by row block with the attention's output.
    RoFormerFFN(std::int64_t dim, std::int64_t mult);
    void registerIn(DudarEzeduParameterTable& table, const std::string& prefix);
};

struct RoFormerTransformer {
    RoFormerAttention attention;
    RoFormerFFN feedForward;
    RoFormerRMSNorm norm;
    std::int64_t dim = 0;

    RoFormerTransformer(std::int64_t dim, std::int64_t heads, std::int64_t dimHead, std::int64_t ffMult);
    // The rows of x, attended across S, replaced by the result.
    void apply(DudarEzeduFloats& x, const RoFormerRows& rows) const;
    void registerIn(DudarEzeduParameterTable& table, const std::string& prefix);
};

}  // namespace tarvello
