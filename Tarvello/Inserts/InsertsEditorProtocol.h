#pragma once

#include <cstdint>

// What the application and its plug-in editor helper share. Requests and
// replies are CBOR maps over a SOCK_SEQPACKET socket (the helper's standard
// input); the helper also sends events, maps with an "event" key.
namespace tarvello::InsertsEditorProtocol {

inline constexpr const char* editorToolName = "tarvello-editor-helper";

// Requests: "open", "view", "timeline" (the editor's tempo and meter),
// "prepare" (channels of the idle renders, which then start), "heartbeat"
// (pause or resume them; answers with their counts), "setPort", "save",
// "restore", "preset", "ports", "size", "quit". "timing" (new tempo and
// meter) is the one message without an answer.

// The idle render that keeps an open editor's instance running.
inline constexpr std::uint32_t heartbeatFrames = 1024;
inline constexpr unsigned heartbeatIntervalMilliseconds = 40;

// Why the plug-in's own view could not be loaded ("viewError" of the open
// reply); the generic view stands in for it.
inline constexpr int noView = 1;
inline constexpr int badViewData = 2;
inline constexpr int binaryNotLoadable = 3;
inline constexpr int uiInstantiationFailed = 4;
inline constexpr int noWidget = 5;
inline constexpr int helperEndedWhileLoading = 6;
// Why an open failed altogether.
inline constexpr int noUsableView = 4;
inline constexpr int noPlugin = 10;
inline constexpr int badState = 11;
// The editor's timeline could not be made.
inline constexpr int hostTimingUnavailable = 12;

}  // namespace tarvello::InsertsEditorProtocol
