#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

// Plain values that follow one drag of audio over the picture tiles.
namespace tarvello {

// Tells drags apart: it moves on at every enter of a tile; a late drop only
// cleans up after the drag it belongs to.
struct AssignmentGestureGeneration {
    std::uint64_t value = 0;
    void increment() { ++value; }  // unsigned: wraps
    friend bool operator==(const AssignmentGestureGeneration&, const AssignmentGestureGeneration&) = default;
};

// The hovered tile, the armed tile and whether a drop on it assigns now.
struct ZuweisungsZielverfolgung {
    std::optional<std::filesystem::path> schwebend;
    std::optional<std::filesystem::path> ziel;
    bool scharf = false;

    // What a hover change asks of the drop zone.
    struct Folge {
        struct AufraeumenStarten {
            std::filesystem::path url;
            friend bool operator==(const AufraeumenStarten&, const AufraeumenStarten&) = default;
        };
        struct VerweilenStarten {
            std::filesystem::path url;
            friend bool operator==(const VerweilenStarten&, const VerweilenStarten&) = default;
        };
        struct Ignoriert {
            friend bool operator==(const Ignoriert&, const Ignoriert&) = default;
        };
        struct Angenommen {
            friend bool operator==(const Angenommen&, const Angenommen&) = default;
        };
        std::variant<AufraeumenStarten, VerweilenStarten, Ignoriert, Angenommen> value;

        static Folge aufraeumenStarten(std::filesystem::path url) { return {AufraeumenStarten{std::move(url)}}; }
        static Folge verweilenStarten(std::filesystem::path url) { return {VerweilenStarten{std::move(url)}}; }
        static Folge ignoriert() { return {Ignoriert{}}; }
        static Folge angenommen() { return {Angenommen{}}; }
        friend bool operator==(const Folge&, const Folge&) = default;
    };

    // The drag left tile `url`: whatever was armed is disarmed.
    void verlassen(const std::filesystem::path& url) {
        if (schwebend == url) schwebend.reset();
        if (ziel == url) ziel.reset();
        scharf = false;
    }
    // The dwell on `url` ran out: arms it when it is still hovered and may take the drop.
    void verweilenBeendet(const std::filesystem::path& url, bool erlaubt) {
        if (schwebend != url || !erlaubt) return;
        scharf = true;
        ziel = url;
    }
    friend bool operator==(const ZuweisungsZielverfolgung&, const ZuweisungsZielverfolgung&) = default;
};

// One drag over the tiles: its generation and its tracking.
struct AssignmentDropGesture {
    AssignmentGestureGeneration generation;
    ZuweisungsZielverfolgung zielverfolgung;

    // Ends the drop on `url` when it belongs to this drag; the generation stays.
    bool finish(const std::filesystem::path& url, AssignmentGestureGeneration dropGeneration) {
        if (!(generation == dropGeneration)) return false;
        zielverfolgung.scharf = false;
        if (zielverfolgung.schwebend == url) zielverfolgung.schwebend.reset();
        if (zielverfolgung.ziel == url) zielverfolgung.ziel.reset();
        return true;
    }
    friend bool operator==(const AssignmentDropGesture&, const AssignmentDropGesture&) = default;
};

}  // namespace tarvello
