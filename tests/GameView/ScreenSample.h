#pragma once

// The mean colour of a square of an X screen, as the sampling script beside this header
// reads it: for the tests and benches that watch the real program on a virtual display.
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringList>

namespace tarvello::testing {

// Red, green and blue of the square of `side` centred on (x, y); none when it could not be read.
inline std::optional<std::array<double, 3>> screenMean(const std::filesystem::path& sourceRoot, int x, int y, int side,
                                                       const QProcessEnvironment& environment) {
    const auto script = sourceRoot / "tests" / "GameView" / "tools" / "screen_sample.py";
    QProcess sampler;
    sampler.setProcessEnvironment(environment);
    sampler.start("/usr/bin/python3", {QString::fromStdString(script.string()), QString::number(x - side / 2),
                                       QString::number(y - side / 2), QString::number(side), QString::number(side)});
    if (!sampler.waitForFinished(10000)) {
        sampler.kill();
        sampler.waitForFinished(2000);
        return std::nullopt;
    }
    if (sampler.exitStatus() != QProcess::NormalExit || sampler.exitCode() != 0) return std::nullopt;
    const auto parts = QString::fromUtf8(sampler.readAllStandardOutput()).trimmed().split(' ');
    if (parts.size() != 3) return std::nullopt;
    return std::array<double, 3>{parts[0].toDouble(), parts[1].toDouble(), parts[2].toDouble()};
}

inline double colourDistance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

}  // namespace tarvello::testing
