// The solvaret entry point. For now start-up opens (and migrates) the library
// database; later steps add the media server and the window.
#include <cstdio>

#include "library/db.h"

int main() {
  auto database = velquin::db::Database::open();
  if (!database) {
    std::fprintf(stderr, "Failed to initialize database: %s\n", database.error().c_str());
    return 101;
  }
  return 0;
}
