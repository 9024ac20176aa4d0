# Every library comes from a Debian package that scripts/install-deps installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Qt6 REQUIRED COMPONENTS Core Concurrent DBus Network Widgets Svg Test)
find_package(QCoro6 REQUIRED COMPONENTS Core)
# The game draws its world through OpenGL 3.3 core.
find_package(Qt6 REQUIRED COMPONENTS OpenGL OpenGLWidgets)
# Qt's test module defines the absolute source and build folders of every
# target that links it; they would make each clone's compile commands differ
# and ccache miss. Nothing here uses QFINDTESTDATA or QTEST_MAIN.
get_target_property(_qt_test_definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER _qt_test_definitions EXCLUDE REGEX "^QT_TESTCASE_")
set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${_qt_test_definitions}")

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswresample libswscale)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
pkg_check_modules(MP3LAME REQUIRED IMPORTED_TARGET lame)
# Plug-ins are hosted by the render helper alone; the state dictionary is a binary plist.
pkg_check_modules(LILV REQUIRED IMPORTED_TARGET lilv-0)
# The editor helper: plug-in UIs through suil, Gtk2 UIs in a GtkPlug, X11 geometry.
pkg_check_modules(SUIL REQUIRED IMPORTED_TARGET suil-0)
pkg_check_modules(GTK2 REQUIRED IMPORTED_TARGET gtk+-2.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# The player's output: PulseAudio, or PipeWire's pulse server.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# Slate text recognition and the audio classifier's dense layers.
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
# Spelling correction of renamed files.
pkg_check_modules(HUNSPELL REQUIRED IMPORTED_TARGET hunspell)
# The cinema frame encoder.
pkg_check_modules(OPENJP2 REQUIRED IMPORTED_TARGET libopenjp2)
# The quick-drop window asks the X server whether a compositing manager runs.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
# The racing game's rigid bodies (single precision).
pkg_check_modules(BULLET REQUIRED IMPORTED_TARGET bullet)
# The cinema package verifier reads the package documents back.
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
