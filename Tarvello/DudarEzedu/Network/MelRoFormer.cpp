#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"

#include <algorithm>
#include <cstdlib>

#include "Tarvello/DudarEzedu/Network/SpectralTransform.h"

namespace tarvello {

namespace k = dudarEzeduKernels;

BandSplit::BandSplit(const RoFormerConfiguration& c)
    : filterbank(c.nFFT, c.numBands, c.sampleRate), dim(c.dim) {
    toFeatures.reserve(filterbank.bandDims.size());
    for (std::int64_t width : filterbank.bandDims) toFeatures.push_back({RoFormerRMSNorm(width), DudarEzeduLinear(width, c.dim, true)});
}

DudarEzeduFloats BandSplit::features(const DudarEzeduFloats& x, std::int64_t batch, std::int64_t frames) const {
    const std::int64_t bands = static_cast<std::int64_t>(toFeatures.size());
    const std::int64_t gathered = filterbank.totalGathered;
    const std::int64_t width = 2 * gathered;
    // [B, T, 2G]: per gathered row its real and imaginary part.
    DudarEzeduFloats flat(static_cast<std::size_t>(batch * frames * width));
    const std::int64_t rows = static_cast<std::int64_t>(x.size()) / (batch * frames * 2);
    k::parallelFor(batch * frames, [&](std::int64_t bt) {
        const std::int64_t b = bt / frames, t = bt % frames;
        float* out = flat.data() + bt * width;
        for (std::int64_t g = 0; g < gathered; ++g) {
            const float* in = x.data() + ((b * rows + filterbank.freqIndices[g]) * frames + t) * 2;
            out[2 * g] = in[0];
            out[2 * g + 1] = in[1];
        }
    });
    const std::int64_t positions = batch * frames;
    DudarEzeduFloats h(static_cast<std::size_t>(positions * bands * dim));
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(bands), 0);
    for (std::int64_t i = 1; i < bands; ++i) offsets[i] = offsets[i - 1] + filterbank.bandDims[i - 1];
    k::parallelFor(bands, [&](std::int64_t i) {
        const std::int64_t bandWidth = filterbank.bandDims[i];
        DudarEzeduFloats slice(static_cast<std::size_t>(positions * bandWidth));
        for (std::int64_t p = 0; p < positions; ++p)
            std::copy_n(flat.data() + p * width + offsets[i], bandWidth, slice.data() + p * bandWidth);
        DudarEzeduFloats normed(slice.size());
        toFeatures[i].norm.apply(slice.data(), positions, normed.data());
        DudarEzeduFloats projected(static_cast<std::size_t>(positions * dim));
        toFeatures[i].project.apply(normed.data(), positions, projected.data());
        for (std::int64_t p = 0; p < positions; ++p)
            std::copy_n(projected.data() + p * dim, dim, h.data() + (p * bands + i) * dim);
    });
    return h;
}

DudarEzeduFloats BandSplit::scatterBack(const DudarEzeduFloats& m, std::int64_t batch, std::int64_t frames,
                                          std::int64_t rows) const {
    const std::int64_t gathered = filterbank.totalGathered;
    DudarEzeduFloats out(static_cast<std::size_t>(batch * rows * frames * 2), 0.0f);
    // A frame's values go to that frame's column alone: frames in parallel add
    // in the same order as one after the other. Blocks of frames keep two
    // workers off one cache line.
    constexpr std::int64_t frameBlock = 16;
    const std::int64_t blocks = (frames + frameBlock - 1) / frameBlock;
    k::parallelFor(batch * blocks, [&](std::int64_t task) {
        const std::int64_t b = task / blocks, firstFrame = task % blocks * frameBlock;
        const std::int64_t lastFrame = std::min(frames, firstFrame + frameBlock);
        for (std::int64_t g = 0; g < gathered; ++g) {
            float* target = out.data() + (b * rows + filterbank.freqIndices[g]) * frames * 2;
            for (std::int64_t t = firstFrame; t < lastFrame; ++t) {
                const float* in = m.data() + (b * frames + t) * 2 * gathered + 2 * g;
                target[2 * t] += in[0];
                target[2 * t + 1] += in[1];
            }
        }
    });
    k::parallelFor(batch * rows, [&](std::int64_t br) {
        const float count = std::max(filterbank.numBandsPerFreq[br % rows], 1.0f);
        float* row = out.data() + br * frames * 2;
        for (std::int64_t i = 0; i < frames * 2; ++i) row[i] /= count;
    });
    return out;
}

void BandSplit::registerIn(DudarEzeduParameterTable& table) {
    for (std::size_t i = 0; i < toFeatures.size(); ++i) {
        const std::string prefix = "band_split.to_features." + std::to_string(i);
        toFeatures[i].norm.registerIn(table, prefix + ".0");
        toFeatures[i].project.registerIn(table, prefix + ".1");
    }
}

MaskEstimator::MaskEstimator(const RoFormerConfiguration& c, const std::vector<std::int64_t>& dims)
    : bandDims(dims), depth(c.maskEstimatorDepth) {
    if (depth < 1) std::abort();
    const std::int64_t hidden = c.mlpHiddenDim();
    for (std::int64_t width : bandDims) {
        std::vector<DudarEzeduLinear> layers;
        layers.emplace_back(c.dim, hidden, true);
        for (std::int64_t i = 1; i < depth; ++i) layers.emplace_back(hidden, hidden, true);
        layers.emplace_back(hidden, 2 * width, true);
        toFreqs.push_back(std::move(layers));
    }
}

DudarEzeduFloats MaskEstimator::apply(const DudarEzeduFloats& h, std::int64_t batch, std::int64_t frames,
                                        std::int64_t dim) const {
    const std::int64_t bands = static_cast<std::int64_t>(bandDims.size());
    const std::int64_t positions = batch * frames;
    std::int64_t total = 0;
    std::vector<std::int64_t> offsets;
    for (std::int64_t width : bandDims) {
        offsets.push_back(total);
        total += width;
    }
    DudarEzeduFloats out(static_cast<std::size_t>(positions * total));
    // A band's layers go through its rows block by block, so that the hidden
    // layers stay in the core's cache; its weights are widened once.
    k::parallelFor(bands, [&](std::int64_t i) {
        const auto& layers = toFreqs[i];
        std::vector<std::vector<float>> weightScratch(layers.size()), biasScratch(layers.size());
        std::vector<const float*> weights, biases;
        for (std::size_t l = 0; l < layers.size(); ++l) {
            weights.push_back(layers[l].weight.value.floats(weightScratch[l]));
            biases.push_back(layers[l].bias.value.floats(biasScratch[l]));
        }
        const std::int64_t width = bandDims[i];
        for (std::int64_t first = 0; first < positions; first += k::rowBlock) {
            const std::int64_t count = std::min(k::rowBlock, positions - first);
            const float* x = h.data() + (first * bands + i) * dim;
            std::int64_t stride = bands * dim, in = dim;
            int slot = 0;
            for (std::size_t l = 0; l + 1 < layers.size(); ++l) {
                const std::int64_t outWidth = layers[l].outputWidth;
                float* y = k::threadScratch(slot, static_cast<std::size_t>(count * outWidth));
                k::linearBlock(x, stride, count, in, weights[l], outWidth, biases[l], y);
                k::tanhInPlace(y, count * outWidth);
                x = y;
                stride = in = outWidth;
                slot = 1 - slot;
            }
            float* y = k::threadScratch(2, static_cast<std::size_t>(count * 2 * width));
            k::linearBlock(x, stride, count, in, weights.back(), 2 * width, biases.back(), y);
            for (std::int64_t p = 0; p < count; ++p) {
                const float* row = y + p * 2 * width;
                float* target = out.data() + (first + p) * total + offsets[i];
                for (std::int64_t j = 0; j < width; ++j) target[j] = row[j] * k::sigmoid(row[width + j]);
            }
        }
    });
    return out;
}

void MaskEstimator::registerIn(DudarEzeduParameterTable& table, const std::string& prefix) {
    for (std::size_t i = 0; i < toFreqs.size(); ++i)
        for (std::size_t l = 0; l < toFreqs[i].size(); ++l)
            toFreqs[i][l].registerIn(table, prefix + ".to_freqs." + std::to_string(i) + ".0." + std::to_string(2 * l));
}

MelRoFormer::MelRoFormer(const RoFormerConfiguration& configuration)
    : config_(configuration), bandSplit_(configuration), window_(periodicHannWindow(configuration.nFFT)) {
    if (config_.maskEstimatorDepth < 1 || config_.dimHead % 2 != 0) std::abort();
    for (std::int64_t l = 0; l < config_.depth; ++l)
        layers_.emplace_back(RoFormerTransformer(config_.dim, config_.heads, config_.dimHead, config_.ffMult),
                             RoFormerTransformer(config_.dim, config_.heads, config_.dimHead, config_.ffMult));
    const std::int64_t estimators = std::max<std::int64_t>(config_.numStems, 1);
    for (std::int64_t s = 0; s < estimators; ++s) maskEstimators_.emplace_back(config_, bandSplit_.filterbank.bandDims);

    bandSplit_.registerIn(parameters_);
    for (std::size_t l = 0; l < layers_.size(); ++l) {
        layers_[l].first.registerIn(parameters_, "layers." + std::to_string(l) + ".0");
        layers_[l].second.registerIn(parameters_, "layers." + std::to_string(l) + ".1");
    }
    for (std::size_t s = 0; s < maskEstimators_.size(); ++s)
        maskEstimators_[s].registerIn(parameters_, "mask_estimators." + std::to_string(s));
}

std::int64_t MelRoFormer::storedParameterBytes() const {
    std::int64_t bytes = 0;
    for (const auto& [key, slot] : parameters_)
        bytes += static_cast<std::int64_t>(slot.parameter->value.count() * dtypeSize(slot.parameter->value.dtype));
    return bytes;
}

std::vector<DudarEzeduTensor> MelRoFormer::forward(const DudarEzeduTensor& x) const {
    if (x.shape.size() != 3 || x.shape[1] != 2) std::abort();
    // The blocks a pass kept for its layers go back once it ends.
    struct TrimAtEnd {
        ~TrimAtEnd() { k::trimActivationBlocks(); }
    } trimAtEnd;
    const std::int64_t batch = x.shape[0], channels = 2, length = x.shape[2];
    const std::int64_t bins = config_.frequencyBinCount();
    const std::int64_t bands = config_.numBands;
    const std::int64_t dim = config_.dim;

    const DudarEzeduSpectrogram s = stft(x.data, batch, channels, length, config_.nFFT, config_.hopLength, window_);
    const std::int64_t frames = s.frames;
    const std::int64_t rows = 2 * bins;
    // X [B, 2F, T, 2]: row 2k + c holds bin k of channel c.
    DudarEzeduFloats stacked(static_cast<std::size_t>(batch * rows * frames * 2));
    k::parallelFor(batch * channels * bins, [&](std::int64_t bcf) {
        const std::int64_t b = bcf / (channels * bins), c = bcf / bins % channels, f = bcf % bins;
        float* target = stacked.data() + (b * rows + 2 * f + c) * frames * 2;
        for (std::int64_t t = 0; t < frames; ++t) {
            const auto& value = s.at(b, c, f, t);
            target[2 * t] = value.real();
            target[2 * t + 1] = value.imag();
        }
    });

    DudarEzeduFloats h = bandSplit_.features(stacked, batch, frames);
    std::vector<DudarEzeduFloats> layerOutputs;
    for (const auto& [timeTransformer, bandTransformer] : layers_) {
        if (config_.skipConnection)
            for (const auto& earlier : layerOutputs) k::addInPlace(h.data(), earlier.data(), static_cast<std::int64_t>(h.size()));
        // Across time: the sequences [B, nb, T, dim] within h's [B, T, nb, dim].
        timeTransformer.apply(h, RoFormerRows{batch * bands, frames, bands});
        // Across bands: [B, T, nb, dim] is already the layout.
        bandTransformer.apply(h, RoFormerRows{batch * frames, bands});
        if (config_.skipConnection) layerOutputs.push_back(h);
    }

    std::vector<DudarEzeduTensor> results;
    for (const auto& estimator : maskEstimators_) {
        const DudarEzeduFloats m = estimator.apply(h, batch, frames, dim);
        const DudarEzeduFloats mask = bandSplit_.scatterBack(m, batch, frames, rows);
        DudarEzeduSpectrogram y;
        y.batch = batch;
        y.channels = channels;
        y.bins = bins;
        y.frames = frames;
        y.data.resize(s.data.size());
        k::parallelFor(batch * channels * bins, [&](std::int64_t bcf) {
            const std::int64_t b = bcf / (channels * bins), c = bcf / bins % channels, f = bcf % bins;
            for (std::int64_t t = 0; t < frames; ++t) {
                const std::size_t at = static_cast<std::size_t>(((b * rows + 2 * f + c) * frames + t) * 2);
                const float xr = stacked[at], xi = stacked[at + 1];
                const float mr = mask[at], mi = mask[at + 1];
                y.at(b, c, f, t) = {xr * mr - xi * mi, xr * mi + xi * mr};
            }
        });
        results.emplace_back(std::vector<std::int64_t>{batch, channels, length},
                             istft(y, config_.nFFT, config_.hopLength, window_, length));
    }
    return results;
}

}  // namespace tarvello
