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

void RotaryEmbedding::apply(float* a, std::int64_t n, std::int64_t s, std::int64_t heads, std::int64_t dimHead) const {
    std::vector<float> scratch;
    const float* f = freqs.value.floats(scratch);
    const std::int64_t pairs = dimHead / 2;
    DudarEzeduFloats cosines(static_cast<std::size_t>(s * pairs)), sines(cosines.size());
    for (std::int64_t p = 0; p < s; ++p)
        for (std::int64_t j = 0; j < pairs; ++j) {
            const float angle = static_cast<float>(p) * f[j];
            cosines[p * pairs + j] = std::cos(angle);
            sines[p * pairs + j] = std::sin(angle);
        }
    k::parallelFor(n, [&](std::int64_t seq) {
        for (std::int64_t p = 0; p < s; ++p) {
            const float* c = cosines.data() + p * pairs;
            const float* sn = sines.data() + p * pairs;
            for (std::int64_t h = 0; h < heads; ++h) {
                float* v = a + ((seq * s + p) * heads + h) * dimHead;
                for (std::int64_t j = 0; j < pairs; ++j) {
                    const float x0 = v[2 * j], x1 = v[2 * j + 1];
                    v[2 * j] = x0 * c[j] + (-x1) * sn[j];
                    v[2 * j + 1] = x1 * c[j] + x0 * sn[j];
                }
            }
        }
    });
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

DudarEzeduFloats RoFormerAttention::apply(const DudarEzeduFloats& x, std::int64_t n, std::int64_t s) const {
    const std::int64_t dim = norm.width;
    const std::int64_t rows = n * s;
    const std::int64_t inner = numHeads * dimHead;
    DudarEzeduFloats xn(x.size());
    norm.apply(x.data(), rows, xn.data());
    DudarEzeduFloats q(static_cast<std::size_t>(rows * inner)), kk(q.size()), v(q.size());
    toQ.apply(xn.data(), rows, q.data());
    toK.apply(xn.data(), rows, kk.data());
    toV.apply(xn.data(), rows, v.data());
    rotaryEmbed.apply(q.data(), n, s, numHeads, dimHead);
    rotaryEmbed.apply(kk.data(), n, s, numHeads, dimHead);
    k::scaleInPlace(q.data(), scale, static_cast<std::int64_t>(q.size()));
    DudarEzeduFloats gates(static_cast<std::size_t>(rows * numHeads));
    toGates.apply(xn.data(), rows, gates.data());
    for (float& g : gates) g = k::sigmoid(g);

    DudarEzeduFloats o(q.size());
    // One head of one sequence per task, so that few long sequences still
    // spread over the workers; the products themselves are single-threaded.
    // Queries go in blocks whose scores stay in the core's cache between the
    // two products and the softmax; each row's result is the same in any block.
    constexpr std::int64_t queryBlock = 128;
    k::parallelFor(n * numHeads, [&](std::int64_t task) {
        const std::int64_t seq = task / numHeads, h = task % numHeads;
        DudarEzeduFloats scores(static_cast<std::size_t>(std::min(s, queryBlock) * s));
        const std::int64_t base = seq * s * inner + h * dimHead;
        const float* kh = kk.data() + base;
        const float* vh = v.data() + base;
        for (std::int64_t first = 0; first < s; first += queryBlock) {
            const std::int64_t count = std::min(queryBlock, s - first);
            const float* qh = q.data() + base + first * inner;
            float* oh = o.data() + base + first * inner;
            k::gemmNT(count, s, dimHead, qh, inner, kh, inner, scores.data(), s);
            k::softmaxRows(scores.data(), count, s);
            k::gemmNN(count, dimHead, s, scores.data(), s, vh, inner, oh, inner);
            for (std::int64_t p = 0; p < count; ++p) {
                const float g = gates[(seq * s + first + p) * numHeads + h];
                float* row = oh + p * inner;
                for (std::int64_t d = 0; d < dimHead; ++d) row[d] *= g;
            }
        }
    });
    DudarEzeduFloats out(static_cast<std::size_t>(rows * dim));
    toOut.apply(o.data(), rows, out.data());
    return out;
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

DudarEzeduFloats RoFormerFFN::apply(const DudarEzeduFloats& x, std::int64_t rows) const {
    DudarEzeduFloats xn(x.size());
    norm.apply(x.data(), rows, xn.data());
    DudarEzeduFloats hidden(static_cast<std::size_t>(rows * inner.outputWidth));
    inner.apply(xn.data(), rows, hidden.data());
    k::geluExact(hidden.data(), static_cast<std::int64_t>(hidden.size()));
    DudarEzeduFloats out(x.size());
    outer.apply(hidden.data(), rows, out.data());
    return out;
}

void RoFormerFFN::registerIn(DudarEzeduParameterTable& table, const std::string& prefix) {
    norm.registerIn(table, prefix + ".net.0");
    inner.registerIn(table, prefix + ".net.1");
    outer.registerIn(table, prefix + ".net.4");
}

RoFormerTransformer::RoFormerTransformer(std::int64_t d, std::int64_t heads, std::int64_t dimHead, std::int64_t ffMult)
    : attention(d, heads, dimHead), feedForward(d, ffMult), norm(d), dim(d) {}

void RoFormerTransformer::apply(DudarEzeduFloats& x, std::int64_t n, std::int64_t s) const {
    const DudarEzeduFloats attended = attention.apply(x, n, s);
    k::addInPlace(x.data(), attended.data(), static_cast<std::int64_t>(x.size()));
    const DudarEzeduFloats fed = feedForward.apply(x, n * s);
    k::addInPlace(x.data(), fed.data(), static_cast<std::int64_t>(x.size()));
    DudarEzeduFloats normed(x.size());
    norm.apply(x.data(), n * s, normed.data());
    x = std::move(normed);
}

void RoFormerTransformer::registerIn(DudarEzeduParameterTable& table, const std::string& prefix) {
    attention.registerIn(table, prefix + ".layers.0.0");
    feedForward.registerIn(table, prefix + ".layers.0.1");
    norm.registerIn(table, prefix + ".norm");
}

}  // namespace tarvello
