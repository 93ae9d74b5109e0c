// The window tests' own main: the process runs apart from the desktop session
// it was started from, as the journeys' harness runs the app. On a desktop,
// GTK would otherwise join the session's accessibility bus (whose bridge
// keeps its state for the process's life), talk to the session bus, its
// settings daemon and input method, and write under the user's own HOME.
// Here: no accessibility bridge, a session bus address that leads nowhere,
// settings in memory, and HOME, the XDG folders and TMPDIR in a temporary
// folder removed at the end. Each test may point HOME and the XDG data and
// cache folders further at its own (TempEnvTest).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_env.h"

namespace {

void use_own_session(const std::filesystem::path& root) {
  for (const char* name : {"home", "data", "cache", "config", "state", "runtime", "tmp"}) {
    std::filesystem::create_directories(root / name);
  }
  // The runtime folder must be the user's alone, or GLib refuses it.
  chmod((root / "runtime").c_str(), 0700);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  // An address that leads nowhere, not an unset one: without any, GLib
  // would start a bus of its own through X11 autolaunch.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
  setenv("GDK_BACKEND", "x11", 1);
  // Xvfb has no GPU: WebKit paints on the CPU, its own road without one.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
  for (const char* name : {"WAYLAND_DISPLAY", "GTK_MODULES", "GTK3_MODULES", "AT_SPI_BUS_ADDRESS", "SESSION_MANAGER",
                           "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
    unsetenv(name);
  }
}

}  // namespace

#ifdef __SANITIZE_ADDRESS__
// GLib, GTK and WebKit are built without frame pointers: the sanitizer's
// fast unwinder stops at g_malloc, and the suppressions that name what those
// libraries keep for the process's life (scripts/lsan.supp) could never
// match. Variables in ASAN_OPTIONS still win over these defaults.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = 0;
  {
    const velquin::testing::TempDir root;
    use_own_session(root.path());
    status = RUN_ALL_TESTS();
  }
  return status;
}
