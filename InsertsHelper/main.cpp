// The plug-in render helper: hosts the LV2 plug-ins of one insert chain, so
// that no plug-in code ever runs inside the application. It answers control
// messages on its standard input (a SOCK_SEQPACKET socket) and renders blocks
// in shared memory, handshaken on futex words.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "InsertsHelper/HelperProcess.h"
#include "InsertsHelper/PluginChain.h"
#include "Platform/Ipc/Futex.h"
#include "Platform/Ipc/SeqPacketChannel.h"
#include "Platform/Ipc/SharedMemory.h"
#include "Tarvello/Inserts/InsertsHelperProtocol.h"

namespace {

using tarvello::SeqPacketChannel;
using tarvello::SharedMemory;
using tarvello::insertshelper::PluginChain;
namespace Protocol = tarvello::InsertsHelperProtocol;
using json = nlohmann::json;

constexpr auto parentCheck = std::chrono::milliseconds(250);

struct HelperSession {
    SeqPacketChannel channel{STDIN_FILENO};
    SharedMemory memory;
    std::unique_ptr<PluginChain> chain;
    std::uint32_t maxFrames = 0;
    std::uint32_t channels = 0;
    double sampleRate = 48000;

    void reply(json message) { channel.send(json::to_cbor(message)); }
    void fail(const std::string& text) { reply({{"ok", false}, {"error", text}}); }

    // The application closed its end of the socket (it ended or gave up on us).
    bool applicationGone() {
        pollfd watched{channel.descriptor(), POLLIN, 0};
        return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR));
    }

    Protocol::BlockHeader& header() { return *static_cast<Protocol::BlockHeader*>(memory.data()); }

    // Renders requests until one asks for 0 frames. The request counter was
    // read before the reply, so a request sent right after it is not lost.
    void blocks(std::uint32_t seen) {
        auto& head = header();
        std::vector<const float*> in;
        std::vector<float*> out;
        for (std::uint32_t c = 0; c < channels; ++c) {
            in.push_back(Protocol::inputChannel(memory.data(), maxFrames, c));
            out.push_back(Protocol::outputChannel(memory.data(), maxFrames, c));
        }
        for (;;) {
            const std::uint32_t now = head.request.load(std::memory_order_acquire);
            if (now == seen) {
                if (!tarvello::Futex::wait(head.request, seen, parentCheck) && applicationGone()) std::_Exit(0);
                continue;
            }
            seen = now;
            const std::uint32_t frames = head.frames;
            if (frames == 0 || frames > maxFrames) {
                head.status = frames == 0 ? std::uint32_t(Protocol::BlockStatus::ok)
                                          : std::uint32_t(Protocol::BlockStatus::failed);
                head.done.store(seen, std::memory_order_release);
                tarvello::Futex::wakeAll(head.done);
                if (frames == 0) return;
                continue;
            }
            tarvello::insertshelper::TransportState transport;
            transport.samplePosition = head.samplePosition;
            transport.tempo = head.tempo;
            transport.playing = head.playing != 0;
            transport.changed = head.changed != 0;
            transport.numerator = head.numerator;
            transport.denominator = head.denominator;
            chain->run(in, out, frames, transport);
            head.positionDeliveries = chain->positionDeliveries();
            std::uint64_t latencyChanges = 0;
            for (std::size_t u = 0; u < chain->size(); ++u) latencyChanges += chain->latencyChanges(u);
            head.latencyChanges = latencyChanges;
            for (std::size_t u = 0; u < Protocol::reportedUnits && u < chain->size(); ++u) {
                head.unitDeliveries[u] = chain->positionDeliveries(u);
                head.unitTempo[u] = chain->deliveredTempo(u);
                head.unitLatencyChanges[u] = std::uint32_t(chain->latencyChanges(u));
            }
            head.status = std::uint32_t(Protocol::BlockStatus::ok);
            head.done.store(seen, std::memory_order_release);
            tarvello::Futex::wakeAll(head.done);
        }
    }

    bool handle(const json& request, int descriptor) {
        const std::string op = request.value("op", "");
        if (op == "quit") return false;
        if (op == "hello") {
            maxFrames = request.at("maxFrames").get<std::uint32_t>();
            channels = request.at("channels").get<std::uint32_t>();
            sampleRate = request.at("sampleRate").get<double>();
            // Plug-ins divide by the rate; one they cannot run at never reaches them.
            if (descriptor < 0 || channels < 1 || channels > Protocol::maxChannels || maxFrames < 1 ||
                !std::isfinite(sampleRate) || sampleRate <= 0) {
                fail("bad hello");
                return true;
            }
            memory = SharedMemory::adopt(descriptor, Protocol::memoryBytes(maxFrames));
            chain = std::make_unique<PluginChain>(sampleRate, maxFrames, channels);
            reply({{"ok", true}});
            return true;
        }
        if (!chain) {
            fail("no hello");
            return true;
        }
        if (op == "identify") {
            const LilvPlugin* plugin = chain->findURI(request.at("uri").get<std::string>());
            if (!plugin) return fail("No installed plug-in has this URI."), true;
            const auto identity = chain->identify(plugin);
            reply({{"ok", true},
                   {"type", identity.type},
                   {"subType", identity.subType},
                   {"manufacturer", identity.manufacturer},
                   {"name", identity.name}});
        } else if (op == "load") {
            std::string error;
            const LilvPlugin* plugin = chain->find(request.at("type").get<std::uint32_t>(),
                                                   request.at("subType").get<std::uint32_t>(),
                                                   request.at("manufacturer").get<std::uint32_t>(),
                                                   request.value("uri", std::string()), error);
            if (plugin) error = chain->load(plugin);
            if (!error.empty()) return fail(error), true;
            json answer = chain->describe(chain->size() - 1);
            answer["ok"] = true;
            answer["uri"] = chain->identify(plugin).uri;
            reply(answer);
        } else if (op == "setPort") {
            const bool found = chain->setPort(request.at("index").get<std::size_t>(),
                                              request.at("symbol").get<std::string>(), request.at("value").get<float>());
            found ? reply({{"ok", true}}) : fail("no such port");
        } else if (op == "save") {
            reply({{"ok", true}, {"state", chain->saveState(request.at("index").get<std::size_t>())}});
        } else if (op == "restore") {
            const std::string error = chain->restoreState(request.at("index").get<std::size_t>(), request.at("state"));
            error.empty() ? reply({{"ok", true}}) : fail(error);
        } else if (op == "activate") {
            chain->activate();
            reply({{"ok", true}});
        } else if (op == "reset") {
            chain->reset();
            reply({{"ok", true}});
        } else if (op == "probe") {
            reply({{"ok", true}, {"latencies", chain->probeLatency()}});
        } else if (op == "latencies") {
            // As the units report them now: reading runs and resets nothing.
            reply({{"ok", true}, {"latencies", chain->currentLatencies()}});
        } else if (op == "blocks") {
            const std::uint32_t seen = header().request.load(std::memory_order_acquire);
            reply({{"ok", true}});
            blocks(seen);
        } else {
            fail("unknown request " + op);
        }
        return true;
    }
};

}  // namespace

int main() {
    // Dies with the application, whatever it does.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    tarvello::insertshelper::endWhenApplicationIsGone(STDIN_FILENO);
    HelperSession session;
    for (;;) {
        SeqPacketChannel::Received received;
        if (session.channel.receive(received, std::nullopt) != SeqPacketChannel::Status::message) return 0;
        json request;
        try {
            request = json::from_cbor(received.message);
        } catch (const std::exception&) {
            if (received.descriptor >= 0) close(received.descriptor);
            session.fail("unreadable request");
            continue;
        }
        try {
            if (!session.handle(request, received.descriptor)) return 0;
        } catch (const std::exception& e) {
            session.fail(e.what());
        }
    }
}
