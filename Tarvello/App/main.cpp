#include "Tarvello/App/Entry/TarvelloApp.h"

int main(int argc, char** argv) { return tarvello::TarvelloApp::main(argc, argv); }
