#include "Tarvello/DudarEzedu/Network/RoFormerBlocks.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

namespace k = dudarEzeduKernels;

DudarEzeduLinear::DudarEzeduLinear(std::int64_t in, std::int64_t out, bool withBias)
    : inputWidth(in), outputWidth(out), hasBias(withBias) {
    weight.reset({out, in}, 0.0f);
    if (withBias) bias.reset({out}, 0.0f);
}

void DudarEzeduLinear::apply(const float* x, std::int64_t rows, float* y) const {
    k::linear(x, rows, inputWidth, weight, hasBias ? &bias : nullptr, y);
}

void DudarEzeduLinear::registerIn(DudarEzeduParameterTable& table, const std::string& prefix) {
    table[prefix + ".weight"] = {&weight, "Linear"};
    if (hasBias) table[prefix + ".bias"] = {&bias, "Linear"};
}

RoFormerRMSNorm::RoFormerRMSNorm(std::int64_t w) : width(w) { gamma.reset({w}, 1.0f); }

void RoFormerRMSNorm::apply(const float* x, std::int64_t rows, float* y) const { k::rmsNorm(x, rows, width, gamma, y); }

void RoFormerRMSNorm::registerIn(DudarEzeduParameterTable& table, const std::string& prefix) {
    table[prefix + ".gamma"] = {&gamma, "RMSNorm"};
}

RotaryEmbedding::RotaryEmbedding(std::int64_t dimHead) { freqs.reset({dimHead / 2}, 0.0f); }

RotaryEmbedding::Table RotaryEmbedding::table(std::int64_t s, std::int64_t dimHead) const {
    std::vector<float> scratch;
    const float* f = freqs.value.floats(scratch);
    const std::int64_t pairs = dimHead / 2;
    Table t;
    t.cosines.resize(static_cast<std::size_t>(s * pairs));
    t.sines.resize(t.cosines.size());
    for (std::int64_t p = 0; p < s; ++p)
        for (std::int64_t j = 0; j < pairs; ++j) {
            const float angle = static_cast<float>(p) * f[j];
            t.cosines[p * pairs + j] = std::cos(angle);
            t.sines[p * pairs + j] = std::sin(angle);
        }
    return t;
}

void RotaryEmbedding::rotateRows(float* a, std::int64_t first, std::int64_t count, std::int64_t s, std::int64_t heads,
                                 std::int64_t dimHead, const Table& table) {
    const std::int64_t pairs = dimHead / 2;
    for (std::int64_t r = first; r < first + count; ++r) {
        const std::int64_t p = r % s;
        const float* c = table.cosines.data() + p * pairs;
        const float* sn = table.sines.data() + p * pairs;
        for (std::int64_t h = 0; h < heads; ++h) {
            float* v = a + (r * heads + h) * dimHead;
            for (std::int64_t j = 0; j < pairs; ++j) {
                const float x0 = v[2 * j], x1 = v[2 * j + 1];
                v[2 * j] = x0 * c[j] + (-x1) * sn[j];
                v[2 * j + 1] = x1 * c[j] + x0 * sn[j];
            }
        }
    }
}

void RotaryEmbedding::apply(float* a, std::int64_t n, std::int64_t s, std::int64_t heads, std::int64_t dimHead) const {
    const Table t = table(s, dimHead);
    k::parallelFor(n, [&](std::int64_t seq) { rotateRows(a, seq * s, s, s, heads, dimHead, t); });
}

RoFormerAttention::RoFormerAttention(std::int64_t dim, std::int64_t heads, std::int64_t head)
    : norm(dim),
      rotaryEmbed(head),
      toQ(dim, heads * head, false),
      toK(dim, heads * head, false),
      toV(dim, heads * head, false),
      toGates(dim, heads, true),
      toOut(heads * head, dim, false),
      numHeads(heads),
      dimHead(head),
      scale(1.0f / std::sqrt(static_cast<float>(head))) {}

namespace {

// A parameter in float32 for the length of one call: the stored values, or a
// copy widened once instead of once per row block.
struct RoFormerWidened {
    std::vector<float> scratch;
    const float* values;
    explicit RoFormerWidened(const DudarEzeduParameter& p) : values(p.value.floats(scratch)) {}
};

}  // namespace

// Each row block goes through the norm, the projections, the rotation, the query
// scale and the gates while it is in the core's cache; every element is
// computed as it would be layer after layer over all rows.
DudarEzeduFloats RoFormerAttention::headOutputs(const DudarEzeduFloats& x, const RoFormerRows& layout) const {
    const std::int64_t dim = norm.width;
    const std::int64_t n = layout.n, s = layout.s, rows = layout.count();
    const std::int64_t inner = numHeads * dimHead;
    const RoFormerWidened gamma(norm.gamma), wq(toQ.weight), wk(toK.weight), wv(toV.weight), wg(toGates.weight),
        bg(toGates.bias);
    const RotaryEmbedding::Table angles = rotaryEmbed.table(s, dimHead);
    DudarEzeduFloats q(static_cast<std::size_t>(rows * inner)), kk(q.size()), v(q.size());
    DudarEzeduFloats gates(static_cast<std::size_t>(rows * numHeads));
    k::forEachRowBlock(rows, [&](std::int64_t first, std::int64_t count) {
        float* xn = k::threadScratch(0, static_cast<std::size_t>(count * dim));
        if (layout.inOrder())
            k::rmsNormRows(x.data() + first * dim, count, dim, gamma.values, xn);
        else
            for (std::int64_t p = 0; p < count; ++p)
                k::rmsNormRows(x.data() + layout.at(first + p) * dim, 1, dim, gamma.values, xn + p * dim);
        float* qb = q.data() + first * inner;
        float* kb = kk.data() + first * inner;
        k::linearBlock(xn, dim, count, dim, wq.values, inner, nullptr, qb);
        k::linearBlock(xn, dim, count, dim, wk.values, inner, nullptr, kb);
        k::linearBlock(xn, dim, count, dim, wv.values, inner, nullptr, v.data() + first * inner);
        float* gb = gates.data() + first * numHeads;
        k::linearBlock(xn, dim, count, dim, wg.values, numHeads, bg.values, gb);
        for (std::int64_t i = 0; i < count * numHeads; ++i) gb[i] = k::sigmoid(gb[i]);
        RotaryEmbedding::rotateRows(q.data(), first, count, s, numHeads, dimHead, angles);
        RotaryEmbedding::rotateRows(kk.data(), first, count, s, numHeads, dimHead, angles);
        for (std::int64_t i = 0; i < count * inner; ++i) qb[i] *= scale;
    });

    DudarEzeduFloats o(q.size());
    // One head of one sequence per task, so that few long sequences still
    // spread over the workers; the products themselves are single-threaded.
    k::parallelFor(n * numHeads, [&](std::int64_t task) {
        const std::int64_t seq = task / numHeads, h = task % numHeads;
        const std::int64_t base = seq * s * inner + h * dimHead;
        k::attendHead(q.data() + base, kk.data() + base, v.data() + base, o.data() + base, s, dimHead, inner,
                      gates.data() + seq * s * numHeads + h, numHeads);
    });
    return o;
}

void RoFormerAttention::registerIn(DudarEzeduParameterTable& table, const std::string& prefix) {
    norm.registerIn(table, prefix + ".norm");
    table[prefix + ".rotary_embed.freqs"] = {&rotaryEmbed.freqs, "RotaryEmbedding"};
    toQ.registerIn(table, prefix + ".to_q");
    toK.registerIn(table, prefix + ".to_k");
    toV.registerIn(table, prefix + ".to_v");
    toGates.registerIn(table, prefix + ".to_gates");
    toOut.registerIn(table, prefix + ".to_out");
}

RoFormerFFN::RoFormerFFN(std::int64_t dim, std::int64_t mult) : norm(dim), inner(dim, dim * mult, true), outer(dim * mult, dim, true) {}

void RoFormerFFN::registerIn(DudarEzeduParameterTable& table, const std::string& prefix) {
    norm.registerIn(table, prefix + ".net.0");
    inner.registerIn(table, prefix + ".net.1");
    outer.registerIn(table, prefix + ".net.4");
}

RoFormerTransformer::RoFormerTransformer(std::int64_t d, std::int64_t heads, std::int64_t dimHead, std::int64_t ffMult)
    : attention(d, heads, dimHead), feedForward(d, ffMult), norm(d), dim(d) {}

// After the heads, each row block takes the attention's output projection and
// residual, the feed-forward layer (its hidden layer, four times the width,
// never leaves the core's cache), its residual and the closing norm in one
// visit: one wait for the slowest block instead of two, and x read once.
void RoFormerTransformer::apply(DudarEzeduFloats& x, const RoFormerRows& rows) const {
    const DudarEzeduFloats o = attention.headOutputs(x, rows);
    const std::int64_t inner = attention.numHeads * attention.dimHead, hidden = feedForward.inner.outputWidth;
    const RoFormerWidened wo(attention.toOut.weight), gamma(feedForward.norm.gamma), w1(feedForward.inner.weight),
        b1(feedForward.inner.bias), w2(feedForward.outer.weight), b2(feedForward.outer.bias), closing(norm.gamma);
    k::forEachRowBlock(rows.count(), [&](std::int64_t first, std::int64_t count) {
        // Rows that do not lie in order are gathered for the block and put back after it.
        float* xb = rows.inOrder() ? x.data() + first * dim : k::threadScratch(2, static_cast<std::size_t>(count * dim));
        if (!rows.inOrder())
            for (std::int64_t p = 0; p < count; ++p)
                std::copy_n(x.data() + rows.at(first + p) * dim, dim, xb + p * dim);
        float* y = k::threadScratch(0, static_cast<std::size_t>(count * dim));
        float* h = k::threadScratch(1, static_cast<std::size_t>(count * hidden));
        k::linearBlock(o.data() + first * inner, inner, count, inner, wo.values, dim, nullptr, y);
        for (std::int64_t i = 0; i < count * dim; ++i) xb[i] += y[i];
        k::rmsNormRows(xb, count, dim, gamma.values, y);
        k::linearBlock(y, dim, count, dim, w1.values, hidden, b1.values, h);
        k::geluExact(h, count * hidden);
        k::linearBlock(h, hidden, count, hidden, w2.values, dim, b2.values, y);
        for (std::int64_t i = 0; i < count * dim; ++i) xb[i] += y[i];
        k::rmsNormRows(xb, count, dim, closing.values, xb);
        if (!rows.inOrder())
            for (std::int64_t p = 0; p < count; ++p)
                std::copy_n(xb + p * dim, dim, x.data() + rows.at(first + p) * dim);
    });
}

void RoFormerTransformer::registerIn(DudarEzeduParameterTable& table, const std::string& prefix) {
    attention.registerIn(table, prefix + ".layers.0.0");
    feedForward.registerIn(table, prefix + ".layers.0.1");
    norm.registerIn(table, prefix + ".norm");
}

}  // namespace tarvello
