// corvanta: the desktop messenger and network node.
#include "app/run_app.hpp"

int main(int argc, char** argv) { return corvanta::app::run_app(argc, argv); }
