// The solvaret entry point: everything happens in run().
#include "app/lib.h"

int main() { velquin::lib::run(); }
