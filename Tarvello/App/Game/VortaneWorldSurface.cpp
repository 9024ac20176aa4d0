/*
 * Draws the game world from a frame that submit copies into members; paintGL later uploads those
 * copies and draws them, so the caller's frame is not needed after submit returns. initializeGL
 * has to succeed first, which ready_ records. A failure there sets failed_, after which submit
 * refuses frames and paintGL returns at once, and the failed signal follows on a later turn of the
 * event loop. Once the buffers are swapped, presentedHandler hears of the drawn frame. Frames the
 * driver refuses are counted, but do not stop the drawing.
 */
#include "Tarvello/App/Game/VortaneWorldSurface.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QSurfaceFormat>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {

namespace {

// Used by the widget and by the probe in contextAvailable, so that the probe asks the driver for
// the same context the widget will ask for.
QSurfaceFormat worldSurfaceFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setSamples(4);
    format.setDepthBufferSize(24);
    return format;
}

const Logger& worldSurfaceLog() {
    static const Logger log("Vortane.RasterGL");
    return log;
}

// A code not in the list gives an empty text, for which commandFailed puts its own wording.
std::string worldSurfaceErrorText(GLenum error) {
    switch (error) {
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    default: return {};
    }
}

}  // namespace

VortaneWorldSurface::VortaneWorldSurface(QWidget* parent) : QOpenGLWidget(parent) {
    // The format only counts before the widget has made its context, so it is set in the
    // constructor.
    setFormat(worldSurfaceFormat());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // A swap also follows a paint that drew no frame, for example one before the first submit. The
    // flag set by paintGL filters those out, and two paints before one swap lead to a single call.
    connect(this, &QOpenGLWidget::frameSwapped, this, [this] {
        if (!presentPending_) return;
        presentPending_ = false;
        if (presentedHandler) presentedHandler();
    });
}

std::int64_t VortaneWorldSurface::commandErrorCount() const {
    std::lock_guard lock(errorLock_);
    return commandErrorCount_;
}

// The count is taken under the lock and logged from a local copy, so the lock is not held while
// the log is written. Refusals one and two are logged with their text, the third logs the notice
// that follows, and from the fourth on only the counter moves.
void VortaneWorldSurface::commandFailed(const std::string& description) {
    std::int64_t count = 0;
    {
        std::lock_guard lock(errorLock_);
        count = ++commandErrorCount_;
    }
    // A driver that refuses every frame would otherwise flood the log at the screen's rate.
    if (count <= 2)
        worldSurfaceLog().error("Raster-Command-Buffer fehlgeschlagen: " +
                                (description.empty() ? std::string("unbekannter Metal-Fehler") : description));
    else if (count == 3)
        worldSurfaceLog().fault("Weitere Raster-Metal-Fehler werden für diese Renderer-Instanz gedrosselt");
}

// Names can only be deleted while their context is current. The context still exists here because
// the base class, which owns it, is destroyed after this body.
VortaneWorldSurface::~VortaneWorldSurface() {
    if (!ready_ || !context()) return;
    makeCurrent();
    glDeleteBuffers(slots, dynamicBuffers_.data());
    glDeleteBuffers(slots, lightingBuffers_.data());
    glDeleteTextures(slots, lightingTextures_.data());
    glDeleteBuffers(1, &staticBuffer_);
    glDeleteBuffers(1, &frameBlock_);
    glDeleteBuffers(1, &vertexBlock_);
    glDeleteBuffers(1, &lightBlock_);
    glDeleteVertexArrays(1, &vao_);
    glDeleteProgram(program_);
    doneCurrent();
}

// Makes a throwaway context and asks it for its renderer. The offscreen surface is needed because
// a context must be current on some surface before glGetString may be called.
bool VortaneWorldSurface::contextAvailable() {
    QOpenGLContext probe;
    probe.setFormat(worldSurfaceFormat());
    if (!probe.create()) return false;
    // The requested version is only a wish, and create can succeed with less. The pair compares
    // major before minor, so 3.2 is refused while 3.3 and 4.1 pass.
    const auto version = probe.format().version();
    if (version < qMakePair(3, 3)) return false;
    QOffscreenSurface surface;
    surface.setFormat(probe.format());
    surface.create();
    if (!surface.isValid() || !probe.makeCurrent(&surface)) return false;
    // A null answer becomes an empty name, which matches no software rasteriser and so does not
    // rule OpenGL out.
    const auto* renderer = reinterpret_cast<const char*>(probe.functions()->glGetString(GL_RENDERER));
    const std::string name = renderer ? renderer : "";
    probe.doneCurrent();
    if (softwareRenderer(name) && !softwareRequested(std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
        worldSurfaceLog().info("OpenGL renderer \"" + name + "\" rasterises on the processor: the overlay draws the world");
        return false;
    }
    return true;
}

// Looks for a known name anywhere in the text and ignores case, so "Mesa LLVMpipe" matches. The
// bracket in "swr (" keeps those three letters alone from matching.
bool VortaneWorldSurface::softwareRenderer(std::string_view renderer) {
    const std::string lower = unicode::lowercased(renderer);
    for (const std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swr ("})
        if (lower.find(name) != std::string::npos) return true;
    return false;
}

// Null and empty count as not asked for. "FALSE" gives false because case is ignored; "1" gives
// true.
bool VortaneWorldSurface::softwareRequested(const char* value) {
    // As the library reads its boolean variables: set and not one of its false words.
    if (!value || !*value) return false;
    const std::string lower = unicode::lowercased(value);
    return lower != "0" && lower != "false" && lower != "no" && lower != "n";
}

// Reads the vertex source first and stops at the first failure, so vertex may already be filled
// when the result is false. An empty file counts as missing.
bool VortaneWorldSurface::loadShaderSources(QByteArray& vertex, QByteArray& fragment, const QString& directory) {
    const auto read = [&directory](std::string_view name, QByteArray& into) {
        QString pathName;
        if (directory.isEmpty()) {
            const auto path = Bundle::resource(std::string("game/shaders/") + std::string(name));
            if (!path) return false;
            pathName = QString::fromStdString(path->string());
        } else {
            pathName = directory + QLatin1Char('/') + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        }
        QFile file(pathName);
        if (!file.open(QIODevice::ReadOnly)) return false;
        into = file.readAll();
        return !into.isEmpty();
    };
    return read("world.vert", vertex) && read("world.frag", fragment);
}

// Only the first call has an effect, so the signal goes out at most once. The timer is bound to
// this widget and does not fire if the widget is gone by then.
void VortaneWorldSurface::fail() {
    if (failed_) return;
    failed_ = true;
    // Told after the paint that found it, never from inside it.
    QTimer::singleShot(0, this, [this] { Q_EMIT failed(); });
}

// Leaves a linked program in program_ with its uniform blocks tied to fixed binding points. It
// needs the context current and its functions resolved, which initializeGL sees to.
bool VortaneWorldSurface::buildProgram() {
    QByteArray vertexSource, fragmentSource;
    if (!loadShaderSources(vertexSource, fragmentSource, shaderDirectory_)) {
        worldSurfaceLog().error("world shaders missing from the bundle");
        return false;
    }
    const auto compile = [&](GLenum type, const QByteArray& source) -> GLuint {
        const GLuint shader = glCreateShader(type);
        const char* text = source.constData();
        const GLint length = static_cast<GLint>(source.size());
        glShaderSource(shader, 1, &text, &length);
        glCompileShader(shader);
        GLint ok = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            // The array starts zeroed and the driver is offered one byte less, so the text ends in
            // a zero whatever is written.
            char log[1024] = {};
            glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
            worldSurfaceLog().error(std::string("world shader failed to compile: ") + log);
            glDeleteShader(shader);
            return 0;
        }
        return shader;
    };
    const GLuint vs = compile(GL_VERTEX_SHADER, vertexSource);
    // The fragment shader is not tried after a failed vertex shader, so only one compile error is
    // logged.
    const GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, fragmentSource) : 0;
    if (!vs || !fs) {
        if (vs) glDeleteShader(vs);
        return false;
    }
    program_ = glCreateProgram();
    glAttachShader(program_, vs);
    glAttachShader(program_, fs);
    glLinkProgram(program_);
    // Attached shaders are only marked here; they go when the program that holds them goes.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = 0;
    glGetProgramiv(program_, GL_LINK_STATUS, &linked);
    if (!linked) {
        worldSurfaceLog().error("world shaders failed to link");
        return false;
    }
    const GLuint frameIndex = glGetUniformBlockIndex(program_, "Frame");
    const GLuint vertexIndex = glGetUniformBlockIndex(program_, "VertexFrame");
    const GLuint lightIndex = glGetUniformBlockIndex(program_, "Lights");
    // A block the linked program does not use has no index, so all three must really be read by
    // the shaders.
    if (frameIndex == GL_INVALID_INDEX || vertexIndex == GL_INVALID_INDEX || lightIndex == GL_INVALID_INDEX) return false;
    // The points 0, 1 and 2 must match the glBindBufferBase calls in paintGL: frame, vertex frame,
    // lights.
    glUniformBlockBinding(program_, frameIndex, 0);
    glUniformBlockBinding(program_, vertexIndex, 1);
    glUniformBlockBinding(program_, lightIndex, 2);
    // A missing sampler is no failure, unlike a missing block: the location is then -1, which
    // glUniform1i ignores.
    wallLightingLocation_ = glGetUniformLocation(program_, "wallLighting");
    return true;
}

void VortaneWorldSurface::initializeGL() {
    if (failed_) return;
    // initializeOpenGLFunctions comes last in the test but before the first gl call of this class,
    // since it resolves the entry points those calls go through.
    if (!context() || !context()->isValid() || context()->format().version() < qMakePair(3, 3) ||
        !initializeOpenGLFunctions()) {
        worldSurfaceLog().error("no OpenGL 3.3 core context for the game world");
        return fail();
    }
    if (!buildProgram()) return fail();
    glGenVertexArrays(1, &vao_);
    glGenBuffers(slots, dynamicBuffers_.data());
    glGenBuffers(slots, lightingBuffers_.data());
    glGenTextures(slots, lightingTextures_.data());
    glGenBuffers(1, &staticBuffer_);
    glGenBuffers(1, &frameBlock_);
    glGenBuffers(1, &vertexBlock_);
    glGenBuffers(1, &lightBlock_);
    // Both blocks have the same layout and only get their storage here; paintGL fills them.
    for (GLuint block : {frameBlock_, vertexBlock_}) {
        glBindBuffer(GL_UNIFORM_BUFFER, block);
        glBufferData(GL_UNIFORM_BUFFER, sizeof(VortaneFrameUniforms), nullptr, GL_STREAM_DRAW);
    }
    glBindBuffer(GL_UNIFORM_BUFFER, lightBlock_);
    // The 24 here, the cut in submit and the array in paintGL have to change together, along with
    // the shader's block.
    glBufferData(GL_UNIFORM_BUFFER, 24 * sizeof(VortaneWorldLight), nullptr, GL_STREAM_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    ready_ = glGetError() == GL_NO_ERROR;
    if (!ready_) fail();
}

// A refused frame leaves the previous one in place. Of two frames submitted before a paint, only
// the later is drawn.
bool VortaneWorldSurface::submit(const VortaneWorldFrame& frame) {
    if (!ready_ || failed_ || !frame.dynamicVertices || !frame.wallVertices) return false;
    if (frame.dynamicVertices->empty() && frame.wallVertices->empty()) return false;
    dynamic_ = *frame.dynamicVertices;
    // Walls are copied only when their version changes. Until the first upload they are copied
    // with every frame, because wallVersion_ starts at 0 and a first frame of version 0 would
    // otherwise look unchanged.
    if (frame.wallVersion != wallVersion_ || uploadedVersion_ == ~std::uint64_t{0}) {
        walls_ = *frame.wallVertices;
        wallVersion_ = frame.wallVersion;
        wallsChanged_ = true;
    }
    // Cleared when the frame brings no lighting, so that the factors of an earlier frame are not
    // used again.
    if (frame.wallLighting) factors_ = *frame.wallLighting;
    else factors_.clear();
    staticSamples_ = frame.staticWallSampleCount;
    lights_ = frame.lights;
    if (lights_.size() > 24) lights_.resize(24);
    uniforms_ = frame.uniforms;
    clear_ = frame.clearColor;
    havePending_ = true;
    update();
    return true;
}

// The pending frame is kept after drawing, so a repaint without a new submit shows the same frame
// again. The target is cleared even before the first submit, so the widget does not show undefined
// pixels.
void VortaneWorldSurface::paintGL() {
    if (!ready_ || failed_) return;
    glClearColor(clear_[0], clear_[1], clear_[2], 1);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (!havePending_) return;
    const int slot = cursor_;
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glUseProgram(program_);
    glBindVertexArray(vao_);

    // One upload serves all frames of a version: if frames 1 to 100 carry version 7, and frame 1
    // was painted before the others came, frames 2 to 100 draw from the same buffer.
    if (wallsChanged_) {
        glBindBuffer(GL_ARRAY_BUFFER, staticBuffer_);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(walls_.size() * sizeof(VortaneWorldVertex)),
                     walls_.empty() ? nullptr : walls_.data(), GL_STATIC_DRAW);
        staticCount_ = static_cast<GLsizei>(walls_.size());
        uploadedVersion_ = wallVersion_;
        wallsChanged_ = false;
        ++staticUploads_;
    }

    // Wall lighting pairs; a single default pair when there are none.
    static const VortaneRayLighting::Factor fallbackFactor{1.0f, 0.78f};
    // The buffer must hold at least one pair. With no factors the pointer goes to the default and
    // the count is 1, so pointer and size always agree.
    const void* factorData = factors_.empty() ? static_cast<const void*>(&fallbackFactor) : factors_.data();
    const std::size_t factorCount = std::max<std::size_t>(factors_.size(), 1);
    glBindBuffer(GL_TEXTURE_BUFFER, lightingBuffers_[slot]);
    glBufferData(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(factorCount * sizeof(VortaneRayLighting::Factor)), nullptr,
                 GL_STREAM_DRAW);
    glBufferSubData(GL_TEXTURE_BUFFER, 0, static_cast<GLsizeiptr>(factorCount * sizeof(VortaneRayLighting::Factor)),
                    factorData);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_BUFFER, lightingTextures_[slot]);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RG32F, lightingBuffers_[slot]);
    glUniform1i(wallLightingLocation_, 0);

    // Works on a copy so that the submitted uniforms stay as they came. Element 43 gets the number
    // of lights after the cut in submit: 30 submitted lights give 24.
    VortaneFrameUniforms block = uniforms_;
    block[43] = static_cast<float>(lights_.size());
    glBindBuffer(GL_UNIFORM_BUFFER, frameBlock_);
    glBufferData(GL_UNIFORM_BUFFER, sizeof block, block.data(), GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, frameBlock_);
    // The whole array is sent, with unused places zeroed, so the buffer covers the full block
    // whatever the number of lights.
    std::array<VortaneWorldLight, 24> lights{};
    std::copy(lights_.begin(), lights_.end(), lights.begin());
    glBindBuffer(GL_UNIFORM_BUFFER, lightBlock_);
    glBufferData(GL_UNIFORM_BUFFER, sizeof lights, lights.data(), GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 2, lightBlock_);

    // Four attributes of four floats start at bytes 0, 16, 32 and 48 of each vertex. The buffer is
    // bound first because glVertexAttribPointer records the one bound at that moment.
    const auto bindVertices = [&](GLuint buffer) {
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        for (GLuint a = 0; a < 4; ++a) {
            glEnableVertexAttribArray(a);
            glVertexAttribPointer(a, 4, GL_FLOAT, GL_FALSE, sizeof(VortaneWorldVertex),
                                  reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a * 16)));
        }
    };
    // Walls and moving bodies differ only in elements 44 to 47 of this block. Refilling it between
    // two draws does not disturb the first, which uses the contents from the time of its call.
    const auto vertexPass = [&](float wall, float samples) {
        VortaneFrameUniforms v = block;
        v[44] = wall;
        v[45] = samples;
        v[46] = v[47] = 0;
        glBindBuffer(GL_UNIFORM_BUFFER, vertexBlock_);
        glBufferData(GL_UNIFORM_BUFFER, sizeof v, v.data(), GL_STREAM_DRAW);
        glBindBufferBase(GL_UNIFORM_BUFFER, 1, vertexBlock_);
    };
    if (staticCount_ > 0) {
        // The shader is never told of more samples than there are factors: 500 samples with 320
        // factors give 320, and without factors 0, though the default pair is uploaded.
        const auto samples = static_cast<float>(
            std::clamp<std::int64_t>(staticSamples_, 0, static_cast<std::int64_t>(factors_.size())));
        vertexPass(1.0f, samples);
        bindVertices(staticBuffer_);
        glDrawArrays(GL_TRIANGLES, 0, staticCount_);
    }
    if (!dynamic_.empty()) {
        vertexPass(0.0f, 0.0f);
        glBindBuffer(GL_ARRAY_BUFFER, dynamicBuffers_[slot]);
        // Orphaned: the driver hands a fresh store while the GPU may still read the old one.
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(dynamic_.size() * sizeof(VortaneWorldVertex)), nullptr,
                     GL_STREAM_DRAW);
        glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(dynamic_.size() * sizeof(VortaneWorldVertex)),
                        dynamic_.data());
        bindVertices(dynamicBuffers_[slot]);
        glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(dynamic_.size()));
    }
    glBindVertexArray(0);
    glUseProgram(0);
    // Slots go round as 0, 1, 2, 0, so the next frame writes to other dynamic and lighting buffers
    // than this one.
    cursor_ = (cursor_ + 1) % slots;
    ++framesDrawn_;
    presentPending_ = true;
    // Every error flag the frame raised is cleared; the frame counts as refused once.
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        // The loop is bounded because a lost context can report errors without end.
        for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
        }
        commandFailed(worldSurfaceErrorText(error));
    }
}

}  // namespace tarvello
