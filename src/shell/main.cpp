// The solvaret entry point: everything happens in run().
#include "shell/window.h"

int main() { velquin::window::run(); }
