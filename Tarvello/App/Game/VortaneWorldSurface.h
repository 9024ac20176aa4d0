#pragma once

#include <string_view>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QtOpenGL/QOpenGLFunctions_3_3_Core>
#include <QtOpenGLWidgets/QOpenGLWidget>

#include "Tarvello/Game/VortaneGameCore.h"

namespace tarvello {

// The game world in OpenGL 3.3 core, 4 samples per pixel: the walls as one static buffer
// uploaded per version, the moving bodies through three orphaned slots, up to 24 point
// lights and the frame block as uniform blocks, the wall lighting as a buffer texture.
// It never waits for the GPU. Mouse events pass through to the game view.
class VortaneWorldSurface : public QOpenGLWidget, protected QOpenGLFunctions_3_3_Core {
    Q_OBJECT
public:
    static constexpr int slots = 3;

    explicit VortaneWorldSurface(QWidget* parent = nullptr);
    ~VortaneWorldSurface() override;

    // Whether the world is drawn through OpenGL here: a 3.3 core context can be made, on a GPU
    // or on a software rasteriser asked for by name (LIBGL_ALWAYS_SOFTWARE). Without a GPU the
    // overlay's own drawing costs a fraction of a rasterised frame, so it draws the world.
    static bool contextAvailable();
    // Whether a GL_RENDERER string names a rasteriser that runs on the processor.
    static bool softwareRenderer(std::string_view renderer);
    // Whether the environment asks the OpenGL library for its software rasteriser.
    static bool softwareRequested(const char* value);
    // The two shader sources, from the bundle or another folder; false when either is missing.
    static bool loadShaderSources(QByteArray& vertex, QByteArray& fragment, const QString& directory = {});
    void setShaderDirectory(const QString& directory) { shaderDirectory_ = directory; }

    // Takes the frame for the next paint; false when nothing can be drawn (not yet
    // initialised, failed, or both vertex lists empty), so the overlay draws the world.
    bool submit(const VortaneWorldFrame& frame);
    bool hasFailed() const { return failed_; }
    bool isReady() const { return ready_ && !failed_; }
    std::uint64_t staticUploads() const { return staticUploads_; }
    std::uint64_t framesDrawn() const { return framesDrawn_; }
    // Drawn frames whose commands the driver refused; never reset.
    std::int64_t commandErrorCount() const;

    // Run after a drawn frame has reached the screen (the window's buffers were swapped).
    std::function<void()> presentedHandler;

Q_SIGNALS:
    // The context or a shader failed; the overlay takes the world over.
    void failed();

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void fail();
    // Counts a refused frame; only the first ones of this surface are logged.
    void commandFailed(const std::string& description);
    bool buildProgram();

    QString shaderDirectory_;
    bool ready_ = false;
    bool failed_ = false;
    GLuint program_ = 0;
    GLuint vao_ = 0;
    std::array<GLuint, slots> dynamicBuffers_{};
    std::array<GLuint, slots> lightingBuffers_{};
    std::array<GLuint, slots> lightingTextures_{};
    GLuint staticBuffer_ = 0;
    GLuint frameBlock_ = 0;
    GLuint vertexBlock_ = 0;
    GLuint lightBlock_ = 0;
    GLint wallLightingLocation_ = -1;
    int cursor_ = 0;
    std::uint64_t uploadedVersion_ = ~std::uint64_t{0};
    std::uint64_t staticUploads_ = 0;
    std::uint64_t framesDrawn_ = 0;
    mutable std::mutex errorLock_;
    std::int64_t commandErrorCount_ = 0;
    // A drawn frame waits for the swap that shows it.
    bool presentPending_ = false;
    GLsizei staticCount_ = 0;

    // The frame waiting for paintGL.
    bool havePending_ = false;
    std::vector<VortaneWorldVertex> dynamic_;
    std::vector<VortaneWorldVertex> walls_;
    std::uint64_t wallVersion_ = 0;
    bool wallsChanged_ = false;
    std::vector<VortaneRayLighting::Factor> factors_;
    std::int64_t staticSamples_ = 0;
    std::vector<VortaneWorldLight> lights_;
    VortaneFrameUniforms uniforms_{};
    std::array<float, 4> clear_{};
};

}  // namespace tarvello
