// From "open editor" to a shown plug-in UI: the editor helper starts, loads
// the plug-in, builds its UI inside a mapped X11 window of this process and
// answers with the UI's size. Three plug-ins: LSP (own X11 toolkit), x42 fil4
// (OpenGL) and Calf Reverb (Gtk2 in a plug). Needs an X display (Xvfb) and a
// private HOME (LSP greets once per version and remembers it there).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <X11/Xlib.h>
#undef Status

#include <nlohmann/json.hpp>

#include "Tarvello/Inserts/InsertsEditorHelper.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"

namespace {

using namespace tarvello;
using namespace std::chrono_literals;

void BM_OpenEditorToShownUI(benchmark::State& state, const char* uri) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        state.SkipWithError("no X display");
        return;
    }
    const Window parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 800, 600, 0, 0, 0);
    XMapWindow(display, parent);
    XSync(display, False);
    AudioUnitID codes;
    {
        InsertsRenderHelper identifier(48000, 2, 64);
        codes = identifyPlugin(identifier, uri);
    }
    std::string view;
    for (auto _ : state) {
        auto helper = std::make_unique<InsertsEditorHelper>();
        helper->call({{"op", "open"},
                      {"type", codes.type},
                      {"subType", codes.subType},
                      {"manufacturer", codes.manufacturer},
                      {"uri", uri}},
                     30s);
        view = helper->call({{"op", "view"}, {"parent", std::uint64_t(parent)}}, 30s)["view"];
        state.PauseTiming();
        helper.reset();
        state.ResumeTiming();
    }
    state.SetLabel(view);
    XDestroyWindow(display, parent);
    XCloseDisplay(display);
}

BENCHMARK_CAPTURE(BM_OpenEditorToShownUI, lsp_comp_delay, "http://lsp-plug.in/plugins/lv2/comp_delay_stereo")
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_OpenEditorToShownUI, x42_fil4, "http://gareus.org/oss/lv2/fil4#stereo")
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_OpenEditorToShownUI, calf_reverb, "http://calf.sourceforge.net/plugins/Reverb")
    ->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
